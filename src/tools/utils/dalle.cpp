/*
 * Generates images by turning a tool call into one JSON POST and handing back the entries of the
 * reply. Creation builds the HTTP client once, and each call reuses it with the stored
 * configuration. A call checks its arguments, builds the body, sends it, then tests transport,
 * status and JSON in that order, so each kind of failure gets its own error. Nothing is sent until
 * the arguments have passed.
 */
#include "tools/utils/dalle.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

using json = nlohmann::json;

core::Result<std::shared_ptr<DalleImageTool>> DalleImageTool::create(DalleConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("dalle build: {}", client.error())));
    // The constructor is private, so std::make_shared cannot reach it and the object is made with
    // `new` here.
    return std::shared_ptr<DalleImageTool>(new DalleImageTool(std::move(config), std::move(*client)));
}

core::ToolSchema DalleImageTool::schema() const {
    // The property names must stay the same as the field names that call() reads, and `prompt` is
    // the one required field in both places.
    return core::ToolSchema{
        "image_generate",
        "Generate one or more images from a text prompt using a DALL-E-compatible endpoint. Required: `prompt` "
        "(description of the desired image). Optional: `size` (e.g. \"1024x1024\", \"1024x1792\", \"1792x1024\"), "
        "`quality` (\"standard\" | \"hd\"), `n` (number of images, dall-e-3 enforces 1), `response_format` (\"url\" "
        "returns hosted CDN URLs, default; \"b64_json\" returns base64-encoded PNGs inline). Returns `{images: "
        "[{url|b64_json: ...}, ...]}`.",
        json{{"type", "object"},
             {"properties",
              {{"prompt", {{"type", "string"}}},
               {"size",
                {{"type", "string"},
                 {"description", "Output dimensions like \"1024x1024\". DALL-E 3 supports 1024x1024, 1024x1792, 1792x1024."}}},
               {"quality",
                {{"type", "string"}, {"enum", {"standard", "hd"}}, {"description", "DALL-E 3 only. \"hd\" costs ~2x more."}}},
               {"n",
                {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}, {"description", "Number of images. dall-e-3 enforces 1."}}},
               {"response_format",
                {{"type", "string"},
                 {"enum", {"url", "b64_json"}},
                 {"description",
                  "url returns hosted CDN URLs (expire in ~1h). b64_json returns base64 PNGs inline (huge payload)."}}}}},
             {"required", {"prompt"}}}};
}

core::Result<json> DalleImageTool::call(json args, const rt::CancelToken& token) {
    const auto bad_args = [](const std::string& why) { return core::fail(core::Error::invalid_input("dalle args: " + why)); };
    // The order of this list fixes the indexes used below: 0 is the prompt, 3 is `n`. The record
    // points into `args`, which lives until the call returns.
    auto rec = ArgRecord::read(args, {"prompt", "size", "quality", "n", "response_format"}, 1, "DalleArgs");
    if (!rec) return bad_args(rec.error());
    auto prompt = rec->string(0);
    if (!prompt) return bad_args(prompt.error());
    json body = {{"model", config_.model}, {"prompt", std::move(*prompt)}};
    for (std::size_t i : {1u, 2u, 4u}) {
        auto v = rec->opt_string(i);
        if (!v) return bad_args(v.error());
        // An absent or null option is left out of the body altogether and not sent as null.
        if (*v) body[i == 1 ? "size" : i == 2 ? "quality" : "response_format"] = std::move(**v);
    }
    if (const json* n = rec->get(3)) {
        // 200 passes; 256 and -1 are integers outside the range and get "invalid value", while 2.5
        // or a string gets "invalid type".
        if (n->is_number_unsigned() && n->get<std::uint64_t>() <= 255) {
            body["n"] = n->get<std::uint64_t>();
        } else if (n->is_number_integer()) {
            return bad_args(fmt::format("invalid value: {}, expected u8", describe(*n)));
        } else {
            return bad_args(fmt::format("invalid type: {}, expected u8", describe(*n)));
        }
    }
    net::Request req =
        net::Request::post(std::string(trim_trailing_slashes(config_.base_url)) + "/images/generations", core::json_dump(body));
    req.headers.push_back(bearer(config_.api_key));
    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // Asked first, so that an ended token is returned as its own error without the "dalle
        // send" or "dalle read body" prefix.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        const char* what = resp.error().stage == Exchange::Stage::Send ? "dalle send" : "dalle read body";
        return core::fail(core::Error::other(fmt::format("{}: {}", what, e.text)));
    }
    std::string text = lossy_utf8(resp->body);
    // The status is tested before parsing, so an error page that is not JSON still reports its
    // status code.
    if (!resp->success()) return core::fail(core::Error::provider(fmt::format("dalle {}: {}", resp->status, openai_error_message(text))));
    auto parsed = core::json_parse(text);
    if (!parsed) return core::fail(core::Error::other("dalle parse json: " + parsed.error().to_string()));
    json images = json::array();
    if (parsed->is_object()) {
        // A reply without a `data` array is not an error: the result then holds an empty `images`
        // list.
        if (auto it = parsed->find("data"); it != parsed->end() && it->is_array()) images = std::move(*it);
    }
    return json{{"images", std::move(images)}};
}

}  // namespace corvane::tools
