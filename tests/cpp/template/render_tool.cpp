// Renders templates from JSON lines on stdin ({"t": template, "v": variables}) and writes one
// JSON line per input: {"ok": true, "out": text} or {"ok": false, "err": message}. Used by the
// differential checks against the reference Jinja implementation.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "template/template.hpp"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json in = nlohmann::json::parse(line);
        nlohmann::json res;
        auto t = corvane::tmpl::Template::compile(in.at("t").get<std::string>());
        std::string err;
        if (!t) {
            t.error().display(err);
            res = {{"ok", false}, {"err", err}};
        } else if (auto r = t->render(in.value("v", nlohmann::json::object())); !r) {
            r.error().display(err);
            res = {{"ok", false}, {"err", err}};
        } else {
            res = {{"ok", true}, {"out", *r}};
        }
        std::cout << res.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
}
