/*
 * Turns text into speech through an HTTP endpoint and stores the returned audio in a local file. A
 * call parses its arguments, checks the text length and the target path, posts one JSON request,
 * and only after a successful answer hands the bytes to write_audio on a blocking thread. Whether
 * the path was occupied is looked up once, before the request, and that answer travels to the
 * write, where it selects between truncating and exclusive creation. The configuration and the
 * HTTP client are set at construction and serve later calls.
 */
#include "tools/utils/tts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

using json = nlohmann::json;

namespace {

// True when the path ends in a dot plus the format, ignoring ASCII case. The size test comes first
// so that the index of the dot cannot wrap below zero. For "a.MP3" and "mp3", 5 is at least 4,
// path[5 - 3 - 1] is the dot and the last three letters fold to "mp3", so it matches; "songmp3"
// fails because path[3] is "g".
bool ends_with_extension(std::string_view path, std::string_view format) {
    if (path.size() < format.size() + 1 || path[path.size() - format.size() - 1] != '.') return false;
    std::string_view ext = path.substr(path.size() - format.size());
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(ext[i]) != lower(format[i])) return false;
    }
    return true;
}

// Writes `bytes` to `path` in one piece: replacing the file when `replace`, else only creating it.
core::Result<void> write_audio(const std::string& path, const std::string& bytes, bool replace) {
    const auto failed = [&](std::string why) { return core::fail(core::Error::other(fmt::format("tts write {}: {}", path, why))); };
    const auto fail = [&](int err) { return failed(os_error(err)); };
    // c_str() ends at the first NUL for the kernel, so without this test the open would act on a
    // shorter path than the one named.
    if (path.find('\0') != std::string::npos) return fail(EINVAL);
    // O_NONBLOCK: a FIFO at the path must not wait for a reader.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (replace ? O_TRUNC : O_EXCL);
    // With O_EXCL the open fails if anything, even a dangling symbolic link, has appeared at the
    // path since the caller looked. Without it, O_CREAT still makes the file anew if it was
    // removed in the meantime.
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail(errno);
    auto st = stat_opened(fd);
    if (!st || !S_ISREG(st->st_mode)) {
        // Zero stands for a target that could be examined but is not a regular file; that case has
        // no errno text to quote.
        const int err = st ? 0 : st.error();
        ::close(fd);
        return err ? fail(err) : failed("not a regular file");
    }
    std::size_t done = 0;
    // write may accept fewer bytes than offered, so each round resumes at the offset reached: if
    // 4096 of 10000 bytes went out, the next round offers 5904. An interrupted write is repeated
    // from the same offset.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (::close(fd) != 0) return fail(errno);
    return {};
}

}  // namespace

core::Result<std::shared_ptr<TtsAudioTool>> TtsAudioTool::create(TtsConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("tts build: {}", client.error())));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<TtsAudioTool>(new TtsAudioTool(std::move(config), std::move(*client)));
}

core::ToolSchema TtsAudioTool::schema() const {
    return core::ToolSchema{
        "tts_speak",
        "Synthesize speech from text using a TTS-compatible endpoint and write the audio file to disk. Required: "
        "`text` (what to say), `voice` (\"alloy\" | \"echo\" | \"fable\" | \"onyx\" | \"nova\" | \"shimmer\"), "
        "`output_path` (local file path where the audio file will be written). Optional: `format` (mp3 default; "
        "opus|aac|flac|wav|pcm), `speed` (0.25-4.0, default 1.0), `model` (`tts-1` faster/cheap, `tts-1-hd` higher "
        "fidelity). Returns `{audio_path, format, size_bytes}`.",
        json{{"type", "object"},
             {"properties",
              {{"text", {{"type", "string"}, {"description", "What to say. Max 4096 chars by default."}}},
               {"voice", {{"type", "string"}, {"enum", {"alloy", "echo", "fable", "onyx", "nova", "shimmer"}}}},
               {"output_path",
                {{"type", "string"},
                 {"description",
                  "Local filesystem path where the audio file will be written. Parent dir must exist. The tool "
                  "refuses to overwrite existing files unless the path explicitly ends with the extension matching "
                  "`format`."}}},
               {"format", {{"type", "string"}, {"enum", {"mp3", "opus", "aac", "flac", "wav", "pcm"}}}},
               {"speed", {{"type", "number"}, {"minimum", 0.25}, {"maximum", 4.0}}},
               {"model", {{"type", "string"}, {"enum", {"tts-1", "tts-1-hd"}}}}}},
             {"required", {"text", "voice", "output_path"}}}};
}

core::Result<json> TtsAudioTool::call(json args, const rt::CancelToken& token) {
    const auto bad_args = [](const std::string& why) { return core::fail(core::Error::invalid_input("tts args: " + why)); };
    // The numeric positions used below follow the order of this name list; reordering it means
    // changing them as well.
    auto rec = ArgRecord::read(args, {"text", "voice", "output_path", "format", "speed", "model"}, 3, "TtsArgs");
    if (!rec) return bad_args(rec.error());
    auto text = rec->string(0);
    if (!text) return bad_args(text.error());
    auto voice = rec->string(1);
    if (!voice) return bad_args(voice.error());
    auto path = rec->string(2);
    if (!path) return bad_args(path.error());
    auto format = rec->opt_string(3);
    if (!format) return bad_args(format.error());
    std::optional<float> speed;
    // Integers and fractions are both accepted. The value is narrowed to float, so 1.1 goes out as
    // the nearest float widened again, about 1.10000002.
    if (const json* s = rec->get(4)) {
        if (!s->is_number()) return bad_args(fmt::format("invalid type: {}, expected f32", describe(*s)));
        speed = static_cast<float>(s->get<double>());
    }
    auto model = rec->opt_string(5);
    if (!model) return bad_args(model.error());

    if (text->empty()) return core::fail(core::Error::invalid_input("tts: text must be non-empty"));
    // The length is counted in bytes, so a two-byte character uses up two units of the cap.
    if (text->size() > config_.max_text_len)
        return core::fail(core::Error::invalid_input(
            fmt::format("tts: text length {} > cap {} (configurable via TtsConfig::with_max_text_len)", text->size(),
                        config_.max_text_len)));
    // Only an absent format becomes mp3. The resolved value drives the extension check, the
    // request and the result, so the three agree.
    const std::string chosen_format = format->value_or("mp3");

    // The schema promises the model: an existing file is replaced only at a path that ends in the
    // format's extension. Checked before anything is sent.
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    const bool exists = path->find('\0') == std::string::npos && ::lstat(path->c_str(), &st) == 0;
    if (exists && !ends_with_extension(*path, chosen_format))
        return core::fail(core::Error::invalid_input(fmt::format("tts: refusing to overwrite existing file {}", *path)));

    json body = {{"model", model->value_or(config_.model)},
                 {"voice", std::move(*voice)},
                 {"input", std::move(*text)},
                 {"response_format", chosen_format}};
    // JSON has no infinity or NaN, so a speed that is not finite as a float is written as null. An
    // absent speed leaves the key out.
    if (speed) body["speed"] = std::isfinite(*speed) ? json(static_cast<double>(*speed)) : json(nullptr);
    net::Request req = net::Request::post(std::string(trim_trailing_slashes(config_.base_url)) + "/audio/speech", core::json_dump(body));
    req.headers.push_back(bearer(config_.api_key));
    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // Asked first, so that a failure tied to the token keeps its own error instead of being
        // reported as a send or read failure.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        const char* what = resp.error().stage == Exchange::Stage::Send ? "tts send" : "tts read body";
        return core::fail(core::Error::other(fmt::format("{}: {}", what, e.text)));
    }
    // An unsuccessful answer carries an error message rather than audio, so it returns before any
    // file is touched.
    if (!resp->success())
        return core::fail(core::Error::provider(fmt::format("tts {}: {}", resp->status, openai_error_message(resp->body))));
    // Taken before the body is moved into the shared buffer below.
    const std::uint64_t size = resp->body.size();
    // The write owns what it touches: a caller that gives up does not leave it dangling.
    auto audio = std::make_shared<const std::string>(std::move(resp->body));
    auto written = on_blocking_thread(
        [audio, target = *path, exists]() -> core::Result<void> { return write_audio(target, *audio, exists); }, token);
    // Errors from write_audio begin with "tts write", so the prefix "join: " marks a failure of
    // the background task itself. That one is reworded to name the path; other errors pass through
    // unchanged.
    if (!written) {
        if (written.error().kind() == core::Error::Kind::Other && written.error().text().starts_with("join: "))
            return core::fail(core::Error::other(fmt::format("tts write {}: background task failed", *path)));
        return core::fail(std::move(written.error()));
    }
    return json{{"audio_path", std::move(*path)}, {"format", chosen_format}, {"size_bytes", size}};
}

}  // namespace corvane::tools
