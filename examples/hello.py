"""A first corvane program: a prompt template, a token count, and a small state graph.

Runs offline. To talk to a model, construct `corvane.providers.OpenAIChat(api_key, model)` (or a preset
such as `corvane.providers.ollama_chat(...)`) and call `invoke(messages)`.
"""
import corvane
from corvane.graph import END, StateGraph
from corvane.prompts import ChatPromptTemplate
from corvane.tokenizers import count_tokens

print("corvane", corvane.__version__)

prompt = ChatPromptTemplate.from_messages([
    ("system", "You answer in {{ style }}."),
    ("user", "{{ question }}"),
])
messages = prompt.format({"style": "one sentence", "question": "What is a state graph?"}).to_messages()
for m in messages:
    print(f"{m['role']:>6}: {m['content']}")
print("tokens (gpt-4o):", count_tokens("gpt-4o", messages[-1]["content"]))


def draft(state):
    return {"draft": f"A graph of steps that share a state: {state['question']!r}"}


def review(state):
    return {"approved": len(state["draft"]) < 200}


g = StateGraph()
g.add_node("draft", draft)
g.add_node("review", review)
g.add_edge("draft", "review")
g.add_edge("review", END)
g.set_entry("draft")
graph = g.compile()
print(graph.to_ascii())
print(graph.invoke({"question": "What is a state graph?"}))
