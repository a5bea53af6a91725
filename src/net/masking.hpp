// Masking what an error text could show of a credential, and only that: a password whole (as
// written or decoded), the values a client library read out of a connection string differently
// from what the string means (a piece of a password taken for a port, say), and a server's quoted
// echo of a command's arguments cut out of a password. The words of the library's or server's
// own message, and the user, host, port and database the string means, stay readable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

// `text` with each quoted part ('…', "…" or `…`, each quote closed by the next of its kind) for
// which `hide(part)` holds replaced by "***", quotes kept. With `widest`, a quote is closed by the
// furthest quote of its kind for which `hide` holds, so that a hidden part may hold that quote
// itself; else by the next one.
std::string masked_quotes(std::string_view text, const std::function<bool(std::string_view)>& hide,
                          bool widest = false);

// `text` with each of `secrets` (passwords as written or decoded, values a library misread out of
// a connection string) masked where it stands whole: every occurrence of one of four or more bytes
// becomes "***", and every quoted part that is one. A shorter secret is masked only where quoted:
// outside quotes it cannot be told from ordinary text.
std::string masked_secrets(std::string_view text, const std::vector<std::string>& secrets);

// `text`, a server's refusal of a command, with each quoted argument it echoes ('…' or `…`) that is
// a piece of two or more bytes of one of `secrets` (or one whole) masked: a server may cut each
// argument it echoes. Where the text says "with args beginning with:" (Redis), only what follows;
// and where the command refused is one that carries a credential (AUTH, HELLO), all that follows
// is masked whole, as one quoted "***", but for the leading arguments that are no piece of a secret
// (a user name), each closed by its quote and a separator: a quote in the password may break the
// pairing of the server's quotes, and the server cuts the arguments where it likes.
std::string masked_echo(std::string_view text, const std::vector<std::string>& secrets);

// What an error text about one connection string must not show, known before any text is made.
struct Secrets {
    std::vector<std::string> passwords;  // the password as written and decoded
    // The values a library read out of the string differently from what it means (misread_values).
    std::vector<std::string> misread;
    // The user, host, port and database (or path) the string means: no piece of them is masked as a
    // piece of a misread value.
    std::vector<std::string> kept;

    bool empty() const { return passwords.empty() && misread.empty(); }
    void add(Secrets more);
};

// `text` with all that `secrets` says may come from the password masked: each password and misread
// value where it stands whole (masked_secrets; each misread value also decoded, and one that runs on
// into a part meant left to its pieces); and, since a library may cut a value it misread again (a
// host list on ',', an option, a path), every run of four or more bytes whose pieces of four bytes
// are pieces of a misread value and of a password, where it starts and ends at a byte a library cuts
// or quotes a value at (so that "integer" stays whole beside a password "2024#WinterPass"); every
// part of one to three bytes that is a piece of both, quoted whole or glued in quotes to a value
// meant ("P2y@127.0.0.1"); and every misread value of one to three bytes standing alone as a word.
// Never a piece of a value in `kept`. In time linear in the text and the secrets, whatever their bytes.
// With Quoted::part, `text` is itself a part a library quoted (its quotes left out), and masked as
// one; with Quoted::list, a list a library rebuilt of parts it quoted, joined on ',' (libpq's host
// list): each item is masked as a quoted part, and the runs of four or more bytes are looked for
// over the whole list, so that a piece of a password that runs across a ',' is masked too.
enum class Quoted { none, part, list };
std::string masked_text(std::string_view text, const Secrets& secrets, Quoted quoted = Quoted::none);

// One reading of a connection string: each part's name and value, as a library names and reads it.
using Reading = std::vector<std::pair<std::string, std::string>>;

// The values of `read` (a library's reading of a connection string) that `meant` (its reading of
// the string as it is meant) does not give the same part, but for those lying inside a value
// `meant` gives one of `kept` (the user, host, port or database): those came from elsewhere than
// the password (a user name "admin@myserver" read as the user "admin" and the host "myserver").
// A value that ends in one of those, after a '@', ':', '/' or ',', is given without it (the host
// "ssw0rdXYZ@127.0.0.1" of "p@ssw0rdXYZ@127.0.0.1" as "ssw0rdXYZ"), unless that leaves fewer than
// four bytes.
std::vector<std::string> misread_values(const Reading& meant, const Reading& read,
                                        const std::vector<std::string_view>& kept);

// The values of `meant` named in `kept` (for Secrets::kept).
std::vector<std::string> kept_values(const Reading& meant, const std::vector<std::string_view>& kept);

}  // namespace corvane::net
