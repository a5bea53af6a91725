"""The Jinja-syntax renderer against jinja2 over a corpus of templates: for every template both
give the same text, or both fail. jinja2 runs with the renderer's settings (strict undefined, no
autoescape, the trailing newline dropped); the context's keys are sorted as the binding sorts them."""
import copy

import jinja2
import pytest

from corvane.prompts import ChatPromptTemplate

from template_corpus import CONTEXT, corpus, sorted_keys

ENV = jinja2.Environment(undefined=jinja2.StrictUndefined, autoescape=False, keep_trailing_newline=False)
VARS = sorted_keys(CONTEXT)
TEMPLATES = corpus()


def reference(template):
    try:
        return True, ENV.from_string(template).render(copy.deepcopy(VARS))
    except Exception as e:  # noqa: BLE001 - any failure counts as "fails"
        return False, f"{type(e).__name__}: {e}"


def ours(template):
    try:
        messages = ChatPromptTemplate().user(template).format(VARS).to_messages()
    except RuntimeError as e:
        assert str(e).startswith("template error: ")
        assert "<string>:" in str(e)
        return False, str(e)
    return True, messages[0]["content"]


def test_corpus_is_large_enough():
    assert len(TEMPLATES) >= 500


@pytest.mark.parametrize("start", range(0, len(TEMPLATES), 100))
def test_same_output_or_both_fail(start):
    mismatches = []
    for template in TEMPLATES[start:start + 100]:
        ok_ref, ref = reference(template)
        ok_ours, got = ours(template)
        if ok_ref != ok_ours or (ok_ref and ref != got):
            mismatches.append((template, ref, got))
    assert not mismatches, "\n\n".join(f"template: {t!r}\njinja2:   {r!r}\nours:     {g!r}" for t, r, g in mismatches[:5])
