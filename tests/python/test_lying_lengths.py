"""Lengths the caller controls: a sequence whose __len__ claims 2**62 items is iterated (its
IndexError at 2 ends the iteration: it has two items) and its length never sizes a buffer, and a
count too large to allocate is a MemoryError. Each case runs in a child process with a capped address
space, so a reservation made from such a length fails there instead of taking the machine's memory."""

import textwrap

import pytest
from child_support import OUTCOME, script_output

CHILD = textwrap.dedent("""
    import resource
    from corvane import embeddings, evaluators, parsers, providers, retrieval as R

    class Huge:
        # Claims 2**62 items; has two, then raises IndexError like a real sequence past its end.
        def __init__(self, item):
            self.item = item
        def __len__(self):
            return 2**62
        def __getitem__(self, i):
            if i < 2:
                return self.item
            raise IndexError("only two items")

    DEAD = "http://127.0.0.1:9/v1"  # a closed port: a request that is sent fails there
    USER = [{"role": "user", "content": "q"}]
    emb = embeddings.FunctionEmbeddings(lambda texts: [Huge(0.5) for _ in texts], 2)
    store = R.MemoryVectorStore()
    store.add([{"content": "a"}], [[1.0, 0.0]])
    model = providers.OpenAIChat("sk-test", "m", base_url=DEAD)
    CASES = {
        "embed_query": lambda: emb.embed_query("q"),
        "retrieve": lambda: R.VectorRetriever(emb, store).retrieve("q", 1),
        "similarity_search": lambda: store.similarity_search(Huge(0.5), 1),
        "openai_texts": lambda: embeddings.OpenAIEmbeddings("sk-test", "m", 2, base_url=DEAD).embed_documents(Huge("t")),
        "f32_sequence": lambda: evaluators.embedding_cosine(Huge(0.5), [1.0, 0.0]),
        "str_sequence": lambda: parsers.xml_format_instructions(Huge("t")),
        "self_consistency_2_63": lambda: providers.SelfConsistencyChat(model, samples=2**63).invoke(USER),
        "self_consistency_2_40": lambda: providers.SelfConsistencyChat(model, samples=2**40).invoke(USER),
    }
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
""") + OUTCOME


@pytest.mark.parametrize("name, expected", [
    ("embed_query", "result: [0.5, 0.5]"),
    ("retrieve", "result: [{'content': 'a', "),
    ("similarity_search", "result: [{'content': 'a', "),
    # the two texts reach the request, which fails on the closed port
    ("openai_texts", "RuntimeError: "),
    ("f32_sequence", "result: 0.7071"),
    ("str_sequence", "result: '"),
    ("self_consistency_2_63", "MemoryError: "),
    ("self_consistency_2_40", "MemoryError: "),
])
def test_a_length_or_count_from_the_caller_never_sizes_a_buffer(name, expected):
    assert script_output(CHILD, name).startswith(expected)
