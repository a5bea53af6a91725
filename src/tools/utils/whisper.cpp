/*
 * Uploads a local audio file as a multipart form to a transcription endpoint and returns the
 * transcript. The form is built as a head, the file's bytes and a tail: multipart_frame makes the
 * outer two before the file is read, and read_upload appends the bytes to the head on a blocking
 * thread, so a single buffer becomes the request body. The same boundary string must appear in the
 * frame and in the content-type header. The requested response format decides whether the caller
 * gets a plain string or the whole parsed JSON.
 */
#include "tools/utils/whisper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

using json = nlohmann::json;

// Derives the name and media type sent with the file from the path alone, without looking at the
// content. A name that is not valid UTF-8 is replaced by "audio", which loses its extension and so
// ends up as application/octet-stream.
UploadName upload_name(std::string_view path) {
    std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    UploadName out;
    out.file_name = is_valid_utf8(last) ? std::string(last) : std::string("audio");
    std::string_view name = out.file_name;
    // Without a dot the whole name is taken as the extension, so a file called just "mp3" is sent
    // as audio/mpeg. "clip.MP3" gives "MP3", which is lowered below before the comparison.
    std::string ext(name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "mp3" || ext == "mpga" || ext == "mpeg")
        out.content_type = "audio/mpeg";
    else if (ext == "m4a" || ext == "mp4")
        out.content_type = "audio/mp4";
    else if (ext == "wav" || ext == "ogg" || ext == "flac" || ext == "webm")
        out.content_type = "audio/" + ext;
    else
        out.content_type = "application/octet-stream";
    return out;
}

// Makes a boundary of 18 fixed characters plus the clock in nanoseconds as 32 hex digits. That is
// 50 characters, within the 70 that multipart allows.
std::string multipart_boundary() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 128 bits wide because the loop shifts by up to 124, which would be undefined on a 64-bit
    // value. A clock before the epoch counts as 0.
    const unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    std::string hex(32, '0');
    // Fills from the right: i = 0 puts the lowest four bits at index 31, and unused places on the
    // left come out as zeros.
    for (int i = 0; i < 32; ++i) hex[31 - i] = "0123456789abcdef"[static_cast<unsigned>(v >> (4 * i)) & 15];
    return "----corvanewhisper" + hex;
}

// Builds what goes before and after the file's bytes. The pointers in fields must be non-null and
// are read only during the call; names and values of the fields are inserted as they are, and only
// the file name is escaped.
MultipartFrame multipart_frame(std::string_view boundary, const UploadName& name,
                               std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> fields) {
    // The file name sits between quotes in the part head: a quote or a line break in it would end
    // the name or the line, so they are percent-escaped as browsers escape them.
    std::string escaped;
    for (char c : name.file_name) {
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped.push_back(c);
    }
    MultipartFrame f;
    f.head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                         boundary, escaped, name.content_type);
    // This line break ends the file's bytes; the delimiter that follows must start on its own
    // line.
    f.tail = "\r\n";
    for (const auto& [field, value] : fields) {
        // An empty optional sends no part at all, while a present but empty string sends a part
        // with an empty value.
        if (!*value) continue;
        f.tail += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, field);
        f.tail += **value;
        f.tail += "\r\n";
    }
    // The two dashes after the boundary mark the end of the form, so this has to come last.
    f.tail += fmt::format("--{}--\r\n", boundary);
    return f;
}

namespace {

// Appends the file at `path` to `body`, refusing anything but a regular file and anything larger
// than `cap`. Nothing is read past cap + 1 bytes.
core::Result<void> read_upload(const std::string& path, std::uint64_t cap, std::string& body, std::size_t reserve_extra) {
    // Read failures are reported as invalid input, since the caller chose the path.
    const auto io = [&](std::string why) { return core::fail(core::Error::invalid_input(fmt::format("whisper read {}: {}", path, why))); };
    if (path.find('\0') != std::string::npos) return io(os_error(EINVAL));
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return io(os_error(errno));
    // Closes the descriptor on every return below. Error texts are built from errno before this
    // runs.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The checks use the open descriptor and not the path, so they describe the same file that is
    // read afterwards.
    auto opened = stat_opened(fd);
    if (!opened) return io(os_error(opened.error()));
    const struct stat& st = *opened;
    // Opening a directory read-only succeeds, so the usual error is produced by hand here.
    if (S_ISDIR(st.st_mode)) return io(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return io("not a regular file");
    const auto too_large = [&](std::uint64_t len) {
        return core::fail(core::Error::invalid_input(
            fmt::format("whisper: file {} is {} bytes (cap {}); refusing to upload", path, len, cap)));
    };
    const std::uint64_t size = std::uint64_t(st.st_size);
    // Tested before reserving, so an oversized file costs no memory.
    if (size > cap) return too_large(size);
    const std::size_t start = body.size();
    // Leaves room for the tail the caller appends, so that a file of the expected size needs no
    // second allocation.
    body.reserve(start + size + reserve_extra + 1);
    // Read what the metadata promises straight into the body, then whatever a growing file adds
    // (through a small buffer), never more than cap + 1 bytes in all.
    const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
    body.resize(start + size);
    std::uint64_t got = 0;
    char extra[16384];
    // With a cap of 100 and a file of 40 bytes that grows to 150, 40 bytes go straight into the
    // body, then up to 61 more come through the small buffer; got reaches 101 and the file is
    // refused. A file that does not change ends with a read of 0 bytes.
    while (got < limit) {
        const bool direct = got < size;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(limit - got, direct ? size - got : sizeof extra));
        const ssize_t n = ::read(fd, direct ? body.data() + start + got : extra, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Restores the caller's body to its earlier length, as the refusal for size below
            // does.
            body.resize(start);
            return io(os_error(errno));
        }
        if (n == 0) break;
        if (!direct) body.append(extra, std::size_t(n));
        got += std::uint64_t(n);
    }
    // If 100 bytes were promised and 60 arrived, this removes the 40 zero bytes that the earlier
    // resize put in place.
    body.resize(start + got);  // a file that shrank meanwhile
    if (got > cap) {
        body.resize(start);
        // The file may have grown beyond what was read, so the message gives the larger of its
        // present size and the bytes counted.
        struct stat now;
        return too_large(::fstat(fd, &now) == 0 ? std::max<std::uint64_t>(std::uint64_t(now.st_size), got) : got);
    }
    return {};
}

}  // namespace

core::Result<std::shared_ptr<WhisperTranscribeTool>> WhisperTranscribeTool::create(WhisperConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("whisper build: {}", client.error())));
    return std::shared_ptr<WhisperTranscribeTool>(new WhisperTranscribeTool(std::move(config), std::move(*client)));
}

core::ToolSchema WhisperTranscribeTool::schema() const {
    return core::ToolSchema{
        "whisper_transcribe",
        "Transcribe an audio file to text using a Whisper-compatible endpoint. Pass `audio_path` (local file path). "
        "Optional: `language` (ISO-639-1 like \"en\"), `prompt` (transcript-style hint to bias the recognizer), "
        "`response_format` (\"json\" | \"text\" | \"verbose_json\"). Returns the transcribed text.",
        json{{"type", "object"},
             {"properties",
              {{"audio_path",
                {{"type", "string"},
                 {"description", "Local filesystem path to the audio file (mp3, m4a, wav, mpeg, mpga, ogg, flac, webm)."}}},
               {"language",
                {{"type", "string"},
                 {"description", "Optional ISO-639-1 language code. Improves accuracy when the recording language is known."}}},
               {"prompt",
                {{"type", "string"},
                 {"description",
                  "Optional transcript-style hint. Useful for biasing the recognizer toward domain vocabulary or "
                  "recovering from a prior chunk's tail."}}},
               {"response_format",
                {{"type", "string"},
                 {"enum", {"json", "text", "verbose_json"}},
                 {"description", "Defaults to json. verbose_json includes timestamps."}}}}},
             {"required", {"audio_path"}}}};
}

core::Result<json> WhisperTranscribeTool::call(json args, const rt::CancelToken& token) {
    const auto bad_args = [](const std::string& why) { return core::fail(core::Error::invalid_input("whisper args: " + why)); };
    auto rec = ArgRecord::read(args, {"audio_path", "language", "prompt", "response_format"}, 1, "WhisperArgs");
    if (!rec) return bad_args(rec.error());
    auto path = rec->string(0);
    if (!path) return bad_args(path.error());
    std::optional<std::string> fields[3];
    // fields[0] to fields[2] hold arguments 1 to 3 in the order of the name list above: language,
    // prompt and response_format.
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = rec->opt_string(1 + i);
        if (!v) return bad_args(v.error());
        fields[i] = std::move(*v);
    }
    // Wrapped in an optional so that it fits the same field list as the caller's optional values.
    const std::optional<std::string> model = config_.model;
    const UploadName name = upload_name(*path);
    const std::string boundary = multipart_boundary();
    MultipartFrame frame = multipart_frame(
        boundary, name, {{"model", &model}, {"language", &fields[0]}, {"prompt", &fields[1]}, {"response_format", &fields[2]}});

    // The body is assembled where the file is read: one buffer, the file's bytes copied once.
    auto body = std::make_shared<std::string>(std::move(frame.head));
    // The task shares ownership of the body, so the buffer outlives this call if the wait ends
    // early. After a failure the body is not touched again here.
    auto read = on_blocking_thread(
        [body, target = *path, cap = config_.max_file_size_bytes, extra = frame.tail.size()]() -> core::Result<void> {
            return read_upload(target, cap, *body, extra);
        },
        token);
    if (!read) {
        // read_upload reports its own failures as invalid input, so an Other error starting with
        // "join: " comes from running the task. It is reworded to name the path.
        if (read.error().kind() == core::Error::Kind::Other && read.error().text().starts_with("join: "))
            return core::fail(core::Error::invalid_input(fmt::format("whisper read {}: background task failed", *path)));
        return core::fail(std::move(read.error()));
    }
    body->append(frame.tail);

    net::Request req;
    req.method = net::Method::Post;
    req.url = std::string(trim_trailing_slashes(config_.base_url)) + "/audio/transcriptions";
    req.headers.push_back(bearer(config_.api_key));
    // The value has to carry exactly the boundary used in the frame, or the receiver cannot split
    // the form.
    req.headers.push_back(net::Header{"content-type", "multipart/form-data; boundary=" + boundary, false});
    // Moved rather than copied, since the string holds the whole audio file.
    req.body = std::move(*body);
    body.reset();
    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        const char* what = resp.error().stage == Exchange::Stage::Send ? "whisper send" : "whisper read body";
        return core::fail(core::Error::other(fmt::format("{}: {}", what, e.text)));
    }
    // Converted before the status is checked, because the error message, the plain transcript and
    // the JSON parser all work on this text.
    std::string text = lossy_utf8(resp->body);
    if (!resp->success()) return core::fail(core::Error::provider(fmt::format("whisper {}: {}", resp->status, openai_error_message(text))));
    // An omitted format is not sent to the endpoint but is treated as json here.
    const std::string format = fields[2].value_or("json");
    // A plain transcript is not JSON, so it is wrapped as a string without parsing.
    if (format == "text") return json(std::move(text));
    auto parsed = core::json_parse(text);
    if (!parsed) return core::fail(core::Error::other("whisper parse json: " + parsed.error().to_string()));
    // For json an answer of {"text": "hi"} is reduced to the string "hi". With verbose_json, or
    // when there is no string under "text", the parsed value is returned whole.
    if (format == "json" && parsed->is_object()) {
        if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) return json(it->get<std::string>());
    }
    return std::move(*parsed);
}

}  // namespace corvane::tools
