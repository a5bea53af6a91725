"""A tool-using agent: two decorated functions, the agent's run as a stream of events.

Needs an OpenAI-compatible chat endpoint with tool calls: OPENAI_API_KEY, and OPENAI_BASE_URL for
another server.
"""
import os
from corvane.agents import ReactAgent
from corvane.providers import OpenAIChat
from corvane.tools import tool

CAPITALS = {"france": "Paris", "japan": "Tokyo", "kenya": "Nairobi"}

@tool
def capital(country: str) -> str:
    """The capital city of `country`."""
    return CAPITALS.get(country.lower(), "unknown")

@tool
def population(city: str, year: int = 2024) -> int:
    """The population of `city` in millions, for `year`."""
    return {"Paris": 2, "Tokyo": 14, "Nairobi": 5}.get(city, 0)

model = OpenAIChat(os.environ["OPENAI_API_KEY"], "gpt-4o-mini", base_url=os.environ.get("OPENAI_BASE_URL"))
agent = ReactAgent(model, [capital, population], system_prompt="Use the tools; answer in one line.")

# Events are dicts with a "type": iteration_start {iteration}, llm_message {message},
# tool_call_start {call_id, name, arguments}, tool_call_result {call_id, name, result, is_error,
# duration_ms}, then final {iterations, messages} (or max_iterations_reached).
for event in agent.stream("What is the capital of Japan, and how many people live there?"):
    if event["type"] == "tool_call_start":
        print(f"call   {event['name']}({event['arguments']})")
    elif event["type"] == "tool_call_result":
        print(f"result {event['name']} -> {event['result']!r} (error: {event['is_error']})")
    elif event["type"] == "final":
        print(f"answer after {event['iterations']} turns:", event["messages"][-1]["content"])
