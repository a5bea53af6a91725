"""Deterministic mixed-script corpus for checking BPE token counts.

Shared by the tokenizer tests and bench/tokenizer_bench.py. The same seed always gives the same
documents, so a failing document can be reproduced by its index.
"""

import random
import unicodedata

SPECIAL_TOKENS = [
    "<|endoftext|>",
    "<|fim_prefix|>",
    "<|fim_middle|>",
    "<|fim_suffix|>",
    "<|endofprompt|>",
]
NEAR_SPECIAL = ["<|endoftext", "<|endoftext|", "<||>", "<|unknown|>", "|>", "<|", "<|<|endoftext|>|>"]

WORDS = (
    "the of and to in is was for on that with as by at from it his an were are which this be "
    "has or had not but also first new after one two their its more than other into most some "
    "language model token budget context window system assistant user message retrieval graph "
    "HTTPServer iPhone McDonald JSONDecoder XMLHttpRequest parseInt snake_case kebab-case CamelCase"
).split()
CONTRACTIONS = ["don't", "I'LL", "it's", "they've", "we're", "She'd", "I'm", "IT'S", "You'Ve",
                "rock'n'roll", "'s", "'S", "x'D", "o'clock", "y'all", "isn’t", "’s"]
ASSIGNED_RANGES = [
    (0x00, 0x1F), (0x7F, 0x9F), (0xA0, 0x24F), (0x250, 0x2FF), (0x300, 0x36F), (0x370, 0x3FF),
    (0x400, 0x52F), (0x531, 0x58A), (0x591, 0x5F4), (0x600, 0x6FF), (0x900, 0x97F), (0x980, 0x9FE),
    (0xE01, 0xE5B), (0x10A0, 0x10FF), (0x1680, 0x169C), (0x1800, 0x18AA), (0x1E00, 0x1FFE),
    (0x2000, 0x206F), (0x2070, 0x209C), (0x20A0, 0x20BF), (0x2100, 0x218B), (0x2190, 0x23FF),
    (0x2460, 0x24FF), (0x2500, 0x27BF), (0x2C00, 0x2C7F), (0x3000, 0x30FF), (0x3131, 0x318E),
    (0x4E00, 0x9FA5), (0xA000, 0xA48C), (0xAC00, 0xD7A3), (0xE000, 0xE0FF), (0xF900, 0xFAFF),
    (0xFB00, 0xFB4F), (0xFE00, 0xFE0F), (0xFE30, 0xFE6B), (0xFF01, 0xFFEE), (0x10300, 0x1032F),
    (0x1D400, 0x1D7FF), (0x1F000, 0x1F0FF), (0x1F300, 0x1F6FF), (0x1F900, 0x1F9FF), (0x20000, 0x2A6D6),
]
WHITESPACE = [" ", "  ", "   ", "\t", "\n", "\r\n", "\r", "\n\n", " \n", "\n ", "\t\t", "\u00a0",
              "\u2003", "\u3000", "\u0085", "\u000b", "\u000c", "\u1680", "\u180e", "\u200b",
              "\u2028", "\u2029", "\u202f", "\u205f", " \u00a0 ", "\n\n\n   ", "    \n\t"]
CODE = [
    "def f(x):\n    return x * 2  # double\n",
    "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}\r\n",
    '{"key": [1, 2.5, -3e10, null], "nested": {"a": "b\\n"}}',
    "https://example.com/path/to/file.html?q=1&r=%20#frag",
    "/usr/local/lib/python3.11/site-packages/",
    "    if (!ok) { throw std::runtime_error(\"bad\"); }\n\n\n",
    "SELECT id, name FROM users WHERE age >= 21 ORDER BY name;\n",
    "x = [i**2 for i in range(10) if i % 3 == 0]\n",
    "<div class=\"a\"><p>Hello &amp; bye</p></div>\n",
    "0x1F600 0b1010 1_000_000 3.14159 -42 +7 1e-7\n",
    "    \n        \n",
]
EMOJI = ["😀", "👍🏽", "👨‍👩‍👧‍👦", "🇩🇪", "🇯🇵", "❤️", "1️⃣", "🏳️‍🌈", "🤖", "🙈🙉🙊", "✨", "☕"]
SCRIPTS = ["Привет, мир! Как дела?", "Γειά σου Κόσμε", "שלום עולם", "مرحبا بالعالم ١٢٣٤٥",
           "नमस्ते दुनिया १२३", "สวัสดีชาวโลก", "こんにちは世界、カタカナー", "你好，世界。我们在这里。",
           "안녕하세요 세계", "ǅemal ǈubav ǋ ǲ", "café crème brûlée", "e\u0301e\u0301\u0301 n\u0303",
           "ʰʲʷ ˈstres", "ⅫⅣ ²³ ½ ⑴ ０１２３", "𝐀𝐁𝐂 𝒜 𝔄", "ÅNGSTRÖM straße STRASSE İı"]


def _assigned(cp):
    return unicodedata.category(chr(cp)) != "Cn" and not 0xD800 <= cp <= 0xDFFF


def _random_char(rng):
    lo, hi = rng.choice(ASSIGNED_RANGES)
    while True:
        cp = rng.randint(lo, hi)
        if _assigned(cp):
            return chr(cp)


def _chunk(rng):
    kind = rng.randrange(12)
    if kind <= 2:
        words = []
        for _ in range(rng.randint(1, 40)):
            w = rng.choice(WORDS) if rng.random() < 0.8 else rng.choice(CONTRACTIONS)
            if rng.random() < 0.1:
                w = w.upper()
            elif rng.random() < 0.1:
                w = w.capitalize()
            words.append(w)
        sep = rng.choice([" ", " ", " ", ", ", ". ", "\n", "  "])
        return sep.join(words) + rng.choice(["", ".", "!", "?", "...", "\n"])
    if kind == 3:
        return "".join(str(rng.randrange(10 ** rng.randint(1, 20))) + rng.choice(["", " ", ",", ".", "-", "\n"])
                       for _ in range(rng.randint(1, 6)))
    if kind == 4:
        return rng.choice(SCRIPTS) + rng.choice(["", " ", "\n"])
    if kind == 5:
        return "".join(rng.choice(EMOJI) + rng.choice(["", "", " ", "\n", "a"]) for _ in range(rng.randint(1, 8)))
    if kind == 6:
        return rng.choice(CODE)
    if kind == 7:
        return "".join(rng.choice(WHITESPACE) for _ in range(rng.randint(1, 6)))
    if kind == 8:
        return rng.choice(SPECIAL_TOKENS) if rng.random() < 0.7 else rng.choice(NEAR_SPECIAL)
    if kind == 9:
        return "".join(_random_char(rng) for _ in range(rng.randint(1, 30)))
    if kind == 10:
        # Long pieces without spaces exercise the merge loop on long inputs.
        alphabet = rng.choice(["abcdefghij", "ab", "a", "0123456789", "你好世界中文字符", "!@#$%^&*", "xYz"])
        n = rng.randint(20, 3000) if rng.random() < 0.05 else rng.randint(20, 200)
        return "".join(rng.choice(alphabet) for _ in range(n))
    return "".join(chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(rng.randint(1, 400)))


def corpus(total_bytes=4_000_000, seed=20240611):
    """Documents (str) whose UTF-8 sizes add up to at least total_bytes."""
    rng = random.Random(seed)
    docs = []
    size = 0
    while size < total_bytes:
        target = rng.choice([8, 64, 512, 4096, 32768, 131072])
        parts = []
        n = 0
        while n < target:
            c = _chunk(rng)
            parts.append(c)
            n += len(c.encode("utf-8"))
        doc = "".join(parts)
        docs.append(doc)
        size += len(doc.encode("utf-8"))
    return docs
