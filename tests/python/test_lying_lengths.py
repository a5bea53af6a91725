"""Lengths the caller controls: a sequence whose __len__ claims 2**62 items is read item by item
(its own IndexError ends the call) and never sizes a buffer, and a count too large to allocate is a
MemoryError. Each case runs in a child process with a capped address space, so a reservation made
from such a length fails there instead of taking the machine's memory."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, resource, sys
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

    DEAD = "http://127.0.0.1:9/v1"  # never reached: every case fails before sending
    USER = [{"role": "user", "content": "q"}]
    emb = embeddings.FunctionEmbeddings(lambda texts: [Huge(0.5) for _ in texts], 2)
    store = R.MemoryVectorStore()
    store.add([{"content": "a"}], [[1.0, 0.0]])
    model = providers.OpenAIChat("sk-test", "m", base_url=DEAD)
    cases = {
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
    try:
        cases[sys.argv[1]]()
        out = "no error"
    except BaseException as e:
        out = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out))
""")


def run_case(name):
    done = subprocess.run([sys.executable, "-c", CHILD, name], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name, expected", [
    ("embed_query", "IndexError: only two items"),
    # inside the run the callable's IndexError is carried in the error text
    ("retrieve", "RuntimeError: other: embed_query: IndexError: only two items"),
    ("similarity_search", "IndexError: only two items"),
    ("openai_texts", "IndexError: only two items"),
    ("f32_sequence", "IndexError: only two items"),
    ("str_sequence", "IndexError: only two items"),
    ("self_consistency_2_63", "MemoryError: "),
    ("self_consistency_2_40", "MemoryError: "),
])
def test_a_length_or_count_from_the_caller_never_sizes_a_buffer(name, expected):
    assert run_case(name) == expected
