#include "net/masking.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/keyed_hash.hpp"
#include "net/detail/idna.hpp"
#include "net/url.hpp"

namespace corvane::net {
namespace {

// The length below which a secret is taken for ordinary text outside quotes.
constexpr std::size_t kWhole = 4;

// `text` with each run of bytes marked in `hidden` made "***"; a run that ends or starts inside a
// UTF-8 character takes the whole character in.
std::string with_runs_masked(std::string_view text, std::vector<bool>& hidden) {
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (std::size_t i = 1; i < text.size(); ++i)
        if (hidden[i - 1] && continuation(i)) hidden[i] = true;
    for (std::size_t i = text.size() - 1; i > 0; --i)
        if (hidden[i] && continuation(i)) hidden[i - 1] = true;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
    return out;
}

// Calls `at(end)` for the end of each occurrence of `needle` in `text`, overlapping or not, in one
// pass (Knuth-Morris-Pratt), while it returns true: a long needle of one repeated byte in a long
// text of it costs time linear in both, where a search from each start would cost their product.
template <typename At>
void each_occurrence(std::string_view text, std::string_view needle, At at) {
    if (needle.empty() || needle.size() > text.size()) return;
    // For each length matched, the longest proper border of that prefix.
    std::vector<std::size_t> border(needle.size() + 1, 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = border[k];
        if (needle[i] == needle[k]) ++k;
        border[i + 1] = k;
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) k = border[k];
        if (text[i] == needle[k]) ++k;
        if (k == needle.size()) {
            if (!at(i + 1)) return;
            k = border[k];
        }
    }
}

// Whether `text` holds `needle`, in time linear in both (std::string::find compares from each start).
bool holds(std::string_view text, std::string_view needle) {
    if (needle.size() <= kWhole) return text.find(needle) != std::string_view::npos;
    bool found = false;
    each_occurrence(text, needle, [&](std::size_t) { return !(found = true); });
    return found;
}

// Marks in `hidden` each byte of `text` under an occurrence of `needle`; true when there is one.
bool mark_occurrences(std::string_view text, std::string_view needle, std::vector<bool>& hidden) {
    bool found = false;
    std::size_t marked = 0;  // bytes before this are marked where they are to be
    each_occurrence(text, needle, [&](std::size_t end) {
        for (std::size_t at = std::max(marked, end - needle.size()); at < end; ++at) hidden[at] = true;
        marked = end;
        return found = true;
    });
    return found;
}

bool contains(const std::vector<std::string>& values, std::string_view piece) {
    return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return holds(v, piece); });
}

void add_unique(std::vector<std::string>& to, std::string value) {
    if (!value.empty() && std::find(to.begin(), to.end(), value) == to.end()) to.push_back(std::move(value));
}

std::uint32_t gram_at(std::string_view s, std::size_t i) {
    std::uint32_t g = 0;
    std::memcpy(&g, s.data() + i, sizeof g);
    return g;
}

// A piece of one to three bytes as a key of its own: its bytes and its length, never 0.
std::uint32_t short_piece_key(std::string_view piece) {
    std::uint32_t k = static_cast<std::uint32_t>(piece.size()) << 24;
    for (std::size_t i = 0; i < piece.size(); ++i) k |= std::uint32_t(static_cast<unsigned char>(piece[i])) << (8 * i);
    return k;
}

// A set of 32-bit keys (pieces of kWhole bytes, or short_piece_key), in one table open-addressed: a
// long text's pieces are looked up one by one, and a node per piece (std::unordered_set) costs
// several times the look-up. Its slots follow the process's keyed hash (core::KeyedHash): under a
// fixed one, a password of host-name bytes could put all its pieces in one run of slots, which each
// insert and look-up then walks.
class Grams {
public:
    bool contains(std::uint32_t g) const {
        if (g == 0) return zero_;
        if (slots_.empty()) return false;
        for (std::size_t i = slot(g);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == g) return true;
            if (slots_[i] == 0) return false;
        }
    }
    void insert(std::uint32_t g) {
        if (g == 0) {
            size_ += !zero_;
            zero_ = true;
            return;
        }
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t i = slot(g);
        for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
            if (slots_[i] == g) return;
        slots_[i] = g;
        ++size_;
    }
    std::size_t size() const { return size_; }

private:
    std::size_t slot(std::uint32_t g) const {
        return core::KeyedHash{}(g) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<std::uint32_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0);
        old.swap(slots_);
        size_ = zero_;
        for (const std::uint32_t g : old)
            if (g != 0) insert(g);
    }
    std::vector<std::uint32_t> slots_;
    std::size_t size_ = 0;
    bool zero_ = false;
};

// Every piece of kWhole bytes of `values`.
Grams grams_of(const std::vector<std::string>& values) {
    Grams out;
    for (const std::string& v : values)
        for (std::size_t i = 0; i + kWhole <= v.size(); ++i) out.insert(gram_at(v, i));
    return out;
}

// The pieces of kWhole bytes of `values` that are among `grams`: the values may be long, so each of
// their pieces is looked up, none stored but those.
Grams grams_among(const Grams& grams, const std::vector<std::string>& values) {
    Grams out;
    for (const std::string& v : values)
        for (std::size_t i = 0; i + kWhole <= v.size() && out.size() < grams.size(); ++i)
            if (const std::uint32_t g = gram_at(v, i); grams.contains(g)) out.insert(g);
    return out;
}

// The pieces of one to three bytes of `values` (short_piece_key) that are among `asked`: each
// value is read once, whatever the number of parts asked about, and no more is stored than those.
Grams short_pieces_among(const Grams& asked, const std::vector<std::string>& values) {
    Grams out;
    for (const std::string& v : values)
        for (std::size_t i = 0; i < v.size() && out.size() < asked.size(); ++i)
            for (std::size_t n = 1; n < kWhole && i + n <= v.size(); ++n)
                if (const std::uint32_t k = short_piece_key(std::string_view(v).substr(i, n)); asked.contains(k)) out.insert(k);
    return out;
}

// Bytes that end a word a library quotes unquoted ("Could not resolve host: name").
bool word_edge(char c) { return std::string_view(" \t\r\n'\"`:,;()").find(c) != std::string_view::npos; }

// Bytes where a library may cut a value it read, or that end what it quotes of one.
bool cut_edge(char c) { return word_edge(c) || std::string_view("@/?#&=*").find(c) != std::string_view::npos; }

// True when `head`, a server's text before the arguments it echoes, refuses a command that carries
// a credential: its quoted name is AUTH or HELLO, in any case.
bool credential_command(std::string_view head) {
    for (std::size_t i = head.find_first_of("'`"); i != std::string_view::npos; i = head.find_first_of("'`", i + 1)) {
        const std::size_t close = head.find(head[i], i + 1);
        if (close == std::string_view::npos) break;
        std::string name(head.substr(i + 1, close - i - 1));
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (name == "AUTH" || name == "HELLO") return true;
        i = close;
    }
    return false;
}

// `text` with each '%' written "%25".
std::string with_percent_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += c == '%' ? std::string_view("%25") : std::string_view(&c, 1);
    return out;
}

}  // namespace

std::string masked_quotes(std::string_view text, const std::function<bool(std::string_view)>& hide, bool widest) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    std::size_t i = 0;
    while ((i = text.find_first_of("'\"`", i)) != std::string_view::npos) {
        const std::size_t next = text.find(text[i], i + 1);
        if (next == std::string_view::npos) {
            ++i;  // unpaired: another kind of quote may still follow
            continue;
        }
        std::size_t close = std::string_view::npos;
        if (widest) {
            for (std::size_t c = text.rfind(text[i]); c >= next && close == std::string_view::npos; c = text.rfind(text[i], c - 1))
                if (hide(text.substr(i + 1, c - i - 1))) close = c;
        } else if (hide(text.substr(i + 1, next - i - 1))) {
            close = next;
        }
        if (close != std::string_view::npos) {
            out.append(text.substr(from, i + 1 - from));
            out += "***";
            from = close;
            i = close + 1;
        } else {
            i = next + 1;
        }
    }
    out.append(text.substr(from));
    return out;
}

std::string masked_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string quoted = masked_quotes(text, [&](std::string_view part) {
        return !part.empty() && std::find(secrets.begin(), secrets.end(), part) != secrets.end();
    });
    // Each byte under an occurrence of a secret is masked; each run of such bytes becomes "***".
    std::vector<bool> hidden;
    bool any = false;
    for (const std::string& s : secrets) {
        if (s.size() < kWhole) continue;
        if (hidden.empty()) hidden.assign(quoted.size(), false);
        any |= mark_occurrences(quoted, s, hidden);
    }
    if (!any) return quoted;
    return with_runs_masked(quoted, hidden);
}

std::string masked_echo(std::string_view text, const std::vector<std::string>& secrets) {
    constexpr std::string_view kArgs = "with args beginning with:";
    const std::size_t args = text.find(kArgs);
    const std::size_t from = args == std::string_view::npos ? 0 : args + kArgs.size();
    std::string out(text.substr(0, from));
    const std::string_view rest = text.substr(from);
    if (args != std::string_view::npos && credential_command(text.substr(0, args))) {
        // The leading arguments that are no piece of a secret, each closed by its quote and a
        // separator, stay; all the rest is the password's, however the server cut or quoted it.
        std::size_t i = 0;
        while (i < rest.size() && rest[i] == ' ') ++i;
        char quote = '\'';
        std::string sep = " ";
        bool kept_any = false;
        while (i < rest.size() && (rest[i] == '\'' || rest[i] == '`')) {
            const std::size_t close = rest.find(rest[i], i + 1);
            if (close == std::string_view::npos) break;
            const std::string_view arg = rest.substr(i + 1, close - i - 1);
            std::size_t end = close + 1;
            while (end < rest.size() && (rest[end] == ' ' || rest[end] == ',')) ++end;
            if (end == close + 1 || arg.empty() || contains(secrets, arg)) break;
            quote = rest[i];
            sep = std::string(rest.substr(close + 1, end - close - 1));
            kept_any = true;
            i = end;
        }
        out += rest.substr(0, i);
        if (i < rest.size()) {
            if (rest[i] == '\'' || rest[i] == '`') {
                if (!kept_any) sep = rest[i] == '`' ? ", " : " ";  // Redis 6 or 7
                quote = rest[i];
            }
            out += quote;
            out += "***";
            out += quote;
            out += sep;
        }
        return out;
    }
    std::string masked = masked_quotes(rest, [&](std::string_view part) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
            if (s.empty() || part.empty()) return false;
            return part == s || (part.size() >= 2 && s.find(part) != std::string::npos);
        });
    });
    return out + masked;
}

void Secrets::add(Secrets more) {
    for (std::string& s : more.passwords) add_unique(passwords, std::move(s));
    for (std::string& s : more.misread) add_unique(misread, std::move(s));
    for (std::string& s : more.kept) add_unique(kept, std::move(s));
}

std::string masked_text(std::string_view text, const Secrets& secrets, Quoted quoted) {
    if (secrets.empty()) return std::string(text);
    // A library may quote a value it read as written, decoded, decoded and written back with each
    // '%' escaped (curl's "Could not resolve host: Xw%259Kv" for the host "Xw%9Kv"), or as the name
    // it looked up ("Could not resolve host: xn--mn-xka.chen" for "Mün.chen").
    std::vector<std::string> misread;
    for (const std::string& m : secrets.misread) {
        const std::string decoded = percent_decoded(m);
        add_unique(misread, m);
        add_unique(misread, decoded);
        add_unique(misread, with_percent_escaped(decoded));
        for (std::string& ace : detail::idna_spellings(m)) add_unique(misread, std::move(ace));
        if (decoded != m)
            for (std::string& ace : detail::idna_spellings(decoded)) add_unique(misread, std::move(ace));
    }
    // Whole, but for one that runs on into a part meant ("/SecretPw9Tail@internal.example:8080/y",
    // a path curl read): its pieces from the password are masked below.
    std::vector<std::string> whole = secrets.passwords;
    for (const std::string& m : misread) {
        const bool runs_on = std::any_of(secrets.kept.begin(), secrets.kept.end(), [&](const std::string& k) {
            return k.size() >= kWhole && holds(m, k);
        });
        if (!runs_on) add_unique(whole, m);
    }
    std::string out = masked_secrets(text, whole);
    if (misread.empty() || secrets.passwords.empty()) return out;

    // The pieces a library cut a misread value into: runs of kWhole bytes or more, each piece of
    // kWhole bytes of them one of a misread value and of a password and of no value meant, that start
    // and end where a library cuts or quotes a value (so that a word of the message that shares a
    // piece with the password, "integer" with "WinterPass", stays whole).
    std::vector<bool> hidden(out.size(), false);
    bool any = false;
    if (out.size() >= kWhole) {
        // The pieces of a password that a misread value holds and no value meant does.
        const Grams pieces = grams_among(grams_of(secrets.passwords), misread);
        const Grams meant = grams_among(pieces, secrets.kept);
        const std::string_view view(out);
        const auto piece_at = [&](std::size_t i) {
            const std::uint32_t g = gram_at(view, i);
            return pieces.contains(g) && !meant.contains(g);
        };
        const auto starts = [&](std::size_t i) { return i == 0 || cut_edge(view[i - 1]); };
        const auto ends = [&](std::size_t e) { return e == view.size() || cut_edge(view[e]); };
        for (std::size_t i = 0; i + kWhole <= view.size(); ++i) {
            if (!starts(i) || !piece_at(i)) continue;
            std::size_t last = i;  // the last start of a piece in the run
            while (last + 1 + kWhole <= view.size() && piece_at(last + 1)) ++last;
            std::size_t end = last + kWhole;
            while (end >= i + kWhole && !ends(end)) --end;
            if (end < i + kWhole) continue;
            std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(i), hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
            any = true;
            i = end - 1;
        }
    }
    // Shorter ones where quoted whole, or glued in a quoted part to a value meant ("P2y@127.0.0.1"):
    // all gathered first, then each value read once for all of them (a search of each value for
    // each part would cost their product).
    std::vector<std::pair<std::size_t, std::size_t>> shorts;
    const auto short_piece = [&](std::size_t from, std::size_t to) {
        for (bool trimmed = true; trimmed;) {
            trimmed = false;
            for (const std::string& k : secrets.kept) {
                const std::string_view part = std::string_view(out).substr(from, to - from);
                if (k.empty() || part.size() <= k.size() + 1) continue;
                if (part.ends_with(k) && std::string_view("@:/,").find(part[part.size() - k.size() - 1]) != std::string_view::npos) {
                    to -= k.size() + 1;
                    trimmed = true;
                } else if (part.starts_with(k) && std::string_view("@:/,").find(part[k.size()]) != std::string_view::npos) {
                    from += k.size() + 1;
                    trimmed = true;
                }
            }
        }
        const std::string_view part = std::string_view(out).substr(from, to - from);
        if (!part.empty() && part.size() < kWhole && part != "***") shorts.emplace_back(from, to);
    };
    if (quoted == Quoted::part) {
        short_piece(0, out.size());
    } else if (quoted == Quoted::list) {  // each item, as libpq quoted it before it joined them
        for (std::size_t from = 0, comma; from <= out.size(); from = comma + 1) {
            comma = std::min(out.find(',', from), out.size());
            short_piece(from, comma);
        }
    }
    for (std::size_t i = out.find_first_of("'\"`"); i != std::string::npos; i = out.find_first_of("'\"`", i + 1)) {
        const std::size_t close = out.find(out[i], i + 1);
        if (close == std::string::npos) break;
        short_piece(i + 1, close);
        i = close;
    }
    if (!shorts.empty()) {
        const auto key = [&](const std::pair<std::size_t, std::size_t>& at) {
            return short_piece_key(std::string_view(out).substr(at.first, at.second - at.first));
        };
        Grams asked;
        for (const auto& at : shorts) asked.insert(key(at));
        const Grams of_misread = short_pieces_among(asked, misread);
        const Grams of_password = short_pieces_among(of_misread, secrets.passwords);
        const Grams of_kept = short_pieces_among(of_password, secrets.kept);
        for (const auto& at : shorts) {
            if (const std::uint32_t k = key(at); !of_password.contains(k) || of_kept.contains(k)) continue;
            std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at.first), hidden.begin() + static_cast<std::ptrdiff_t>(at.second), true);
            any = true;
        }
    }
    // A short misread value standing alone as a word.
    for (const std::string& m : misread) {
        if (m.size() >= kWhole || contains(secrets.kept, m)) continue;
        for (std::size_t at = out.find(m); at != std::string::npos; at = out.find(m, at + 1)) {
            const bool starts = at == 0 || word_edge(out[at - 1]);
            const bool ends = at + m.size() == out.size() || word_edge(out[at + m.size()]);
            if (starts && ends) {
                std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), m.size(), true);
                any = true;
            }
        }
    }
    return any ? with_runs_masked(out, hidden) : out;
}

std::vector<std::string> misread_values(const Reading& meant, const Reading& read,
                                        const std::vector<std::string_view>& kept) {
    std::vector<std::string> out;
    for (const auto& [name, value] : read) {
        if (value.empty()) continue;
        const bool same = std::any_of(meant.begin(), meant.end(), [&](const auto& m) {
            return m.first == name && m.second == value;
        });
        if (same) continue;
        const bool inside_kept = std::any_of(meant.begin(), meant.end(), [&](const auto& m) {
            return std::find(kept.begin(), kept.end(), m.first) != kept.end()
                   && holds(m.second, value);
        });
        if (inside_kept) continue;
        // A value that runs on into the parts meant ("ssw0rdXYZ@127.0.0.1" of "p@ssw0rdXYZ@127.0.0.1")
        // keeps them readable: what is left of it came from the password.
        std::string_view rest = value;
        for (bool trimmed = true; trimmed;) {
            trimmed = false;
            for (const auto& [part, meant_value] : meant) {
                if (meant_value.empty() || std::find(kept.begin(), kept.end(), part) == kept.end()) continue;
                if (rest.size() > meant_value.size() + 1 && rest.ends_with(meant_value)
                    && std::string_view("@:/,").find(rest[rest.size() - meant_value.size() - 1]) != std::string_view::npos) {
                    rest.remove_suffix(meant_value.size() + 1);
                    trimmed = true;
                }
            }
        }
        // Too short a rest would be masked only where quoted whole: then the value is, whole.
        const std::string secret(rest.size() >= kWhole ? rest : std::string_view(value));
        if (std::find(out.begin(), out.end(), secret) == out.end()) out.push_back(secret);
    }
    return out;
}

std::vector<std::string> kept_values(const Reading& meant, const std::vector<std::string_view>& kept) {
    std::vector<std::string> out;
    for (const auto& [name, value] : meant)
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) add_unique(out, value);
    return out;
}

}  // namespace corvane::net
