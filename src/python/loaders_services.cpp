// corvane.loaders: the loaders of hosted services (Gmail, Slack, Notion, Confluence, Jira, Google
// Drive, GitHub, GitLab, Linear). Each object keeps its converted options; `load` runs the loader
// on the calling thread with the interpreter lock released. Caps written "..." in the signatures: left out gives the class's cap, None removes it.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "loaders/confluence.hpp"
#include "loaders/gdrive.hpp"
#include "loaders/github.hpp"
#include "loaders/gitlab.hpp"
#include "loaders/linear.hpp"
#include "loaders/gmail.hpp"
#include "loaders/jira.hpp"
#include "loaders/net_common.hpp"
#include "loaders/notion.hpp"
#include "loaders/slack.hpp"
#include "net/masking.hpp"
#include "net/url.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/frame.hpp"
#include "python/loader_frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

using namespace corvane::loaders;

// A URL in a repr, as the error texts quote it: user info, query and fragment masked, and any piece
// of a password that a raw paste left elsewhere.
std::string shown_url(std::string_view url) { return net::masked_text(net::masked_url(url), net::url_masks(url)); }

// Declared ahead because the constructors, load and repr functions below need their class's spec,
// while each spec's definition needs the addresses of those same functions and so comes at the end
// of the file.
ClassSpec& gmail_spec();
ClassSpec& slack_spec();
ClassSpec& notion_spec();
ClassSpec& jira_spec();
ClassSpec& confluence_spec();
ClassSpec& gdrive_spec();
ClassSpec& gh_issues_spec();
ClassSpec& gh_files_spec();
ClassSpec& gl_issues_spec();
ClassSpec& gl_files_spec();
ClassSpec& linear_spec();



// A cap shown as "...": left out gives `fallback`, None gives no cap.
std::optional<std::size_t> cap_arg(const Args& a, int i, std::size_t fallback) {
    if (!a[i]) return fallback;
    // This must be tested before the conversion, since None would otherwise be handed to to_u64 as
    // if it were a number.
    if (a[i] == Py_None) return std::nullopt;
    return static_cast<std::size_t>(convert_arg(a, i, to_u64));
}

// For counts that have no "no cap" form: only a left-out argument gives `fallback`. None gets no
// special meaning here, unlike in cap_arg, and goes to to_u64 like any other value.
std::uint64_t count_arg(const Args& a, int i, std::uint64_t fallback) { return a[i] ? convert_arg(a, i, to_u64) : fallback; }

// A left-out flag takes `fallback`; anything passed, None included, goes through to_bool.
bool flag_arg(const Args& a, int i, bool fallback) { return a[i] ? convert_arg(a, i, to_bool) : fallback; }

// --------------------------------------------------------------------------------------- Gmail

PyObject* gmail_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    // The whole body runs inside guard because a C++ exception must not unwind through the
    // interpreter's C frames. The other entry points called by Python follow the same pattern.
    return guard([&]() -> PyObject* {
        // The position of a name in this list is the index used with `a` below, so inserting or
        // moving a name means renumbering every later read. The number after the list is how many
        // leading arguments are required: here only access_token.
        Args a(args, kw, {"access_token", "user_id", "query", "include_body", "max_messages", "base_url", "timeout_s"}, 1,
               "GmailLoader");
        GmailLoaderConfig c;
        c.access_token = convert_arg(a, 0, to_string);
        // Tested with a[1] rather than a.opt(1), so a passed None reaches to_string instead of
        // counting as left out. When the argument is left out, the config struct's own default
        // stays.
        if (a[1]) c.user_id = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.query = convert_arg(a, 2, to_string);
        c.include_body = flag_arg(a, 3, true);
        c.max_messages = cap_arg(a, 4, 100);
        if (a.opt(5)) c.base_url = convert_arg(a, 5, to_string);
        c.timeout = seconds_arg(a, 6, 30);
        // The filled config is moved into the new Python object, and gmail_spec() ties that object
        // to its class. Nothing is loaded at this point; construction only converts and stores the
        // options.
        return py_new(gmail_spec(), std::move(c));
    });
}

PyObject* gmail_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GmailLoaderConfig> me(self, gmail_spec());
        // Copied while the interpreter lock is still held, so that the loader, which runs with the
        // lock released, reads this local and not the state inside the Python object. The other
        // load functions copy for the same reason.
        GmailLoaderConfig config = *me;
        // Capturing `config` by reference is sound because run_load calls the lambda on this
        // thread and returns before the local goes out of scope. If the work ever moved to another
        // thread, the capture would have to own its copy.
        return run_load([&] { return load_gmail(config); });
    });
}

PyObject* gmail_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GmailLoaderConfig> me(self, gmail_spec());
        // Only user_id is shown, which keeps the access token out of logs and tracebacks that
        // print the object. The {:?} format quotes and escapes the text, so a user_id of me prints
        // as GmailLoader(user_id="me").
        return from_string(fmt::format("GmailLoader(user_id={:?})", me->user_id));
    });
}

// --------------------------------------------------------------------------------------- Slack

PyObject* slack_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // Two arguments are required, api_key and channel_id, matching the two unconditional
        // conversions below.
        Args a(args, kw,
               {"api_key", "channel_id", "base_url", "max_messages", "include_threads", "oldest", "latest", "timeout_s"}, 2,
               "SlackLoader");
        SlackLoaderConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        c.channel_id = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.base_url = convert_arg(a, 2, to_string);
        // The cap is 1000 messages when left out, and None removes it.
        c.max_messages = cap_arg(a, 3, 1000);
        c.include_threads = flag_arg(a, 4, false);
        // Both bounds of the time range are stored as the text that was passed; nothing here
        // parses them or turns them into numbers.
        if (a.opt(5)) c.oldest = convert_arg(a, 5, to_string);
        if (a.opt(6)) c.latest = convert_arg(a, 6, to_string);
        c.timeout = seconds_arg(a, 7, 30);
        return py_new(slack_spec(), std::move(c));
    });
}

PyObject* slack_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SlackLoaderConfig> me(self, slack_spec());
        SlackLoaderConfig config = *me;
        return run_load([&] { return load_slack(config); });
    });
}

PyObject* slack_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SlackLoaderConfig> me(self, slack_spec());
        // The channel identifies the loader; the api_key is left out of the text on purpose of
        // keeping it from being printed.
        return from_string(fmt::format("SlackLoader(channel_id={:?})", me->channel_id));
    });
}

// -------------------------------------------------------------------------------------- Notion

PyObject* notion_from_pages(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "page_ids", "base_url", "max_pages", "timeout_s"}, 2, "from_pages");
        NotionLoaderConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        // The list alternative of `source` marks a loader of listed pages. load_notion receives it
        // through the config, and notion_repr tells the two kinds of loader apart by which
        // alternative is held.
        c.source = convert_arg(a, 1, to_string_sequence);
        if (a.opt(2)) c.base_url = convert_arg(a, 2, to_string);
        // No 1000 default here, unlike in from_database: the caller's list already bounds the
        // work. Left out, max_pages keeps the config's own default, in line with the None shown in
        // the method's signature.
        if (a.opt(3)) c.max_pages = static_cast<std::size_t>(convert_arg(a, 3, to_u64));
        c.timeout = seconds_arg(a, 4, 30);
        return py_new(notion_spec(), std::move(c));
    });
}

PyObject* notion_from_database(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "database_id", "base_url", "max_pages", "timeout_s"}, 2, "from_database");
        NotionLoaderConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        // Wrapping the id in Database selects the other alternative of `source`, so one config
        // type and one Python class serve both constructors.
        c.source = NotionLoaderConfig::Database{convert_arg(a, 1, to_string)};
        if (a.opt(2)) c.base_url = convert_arg(a, 2, to_string);
        // A database query has no length known in advance, so the cap is 1000 pages when left out;
        // None removes it.
        c.max_pages = cap_arg(a, 3, 1000);
        c.timeout = seconds_arg(a, 4, 30);
        return py_new(notion_spec(), std::move(c));
    });
}

PyObject* notion_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<NotionLoaderConfig> me(self, notion_spec());
        NotionLoaderConfig config = *me;
        return run_load([&] { return load_notion(config); });
    });
}

PyObject* notion_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<NotionLoaderConfig> me(self, notion_spec());
        // get_if gives null when another alternative is held, so this tests the kind of source and
        // fetches the id in one step. `db` points into the borrowed config and is used only while
        // `me` is alive.
        if (const auto* db = std::get_if<NotionLoaderConfig::Database>(&me->source))
            return from_string(fmt::format("NotionLoader(database_id={:?})", db->id));
        // std::get throws if `source` holds neither a Database nor a list of pages, so a third
        // kind of source would need its own branch here. Only the number of pages is printed, so a
        // long list keeps the repr short: three ids give NotionLoader(pages=3).
        return from_string(fmt::format("NotionLoader(pages={})", std::get<std::vector<std::string>>(me->source).size()));
    });
}

// ---------------------------------------------------------------------------------- Confluence

// The four static constructors share one argument layout after the credentials.
PyObject* confluence_make(PyObject* args, PyObject* kw, bool cloud, bool space, const char* fname) {
    // `n` is both the number of required arguments and the index of max_pages, the first optional
    // one. Cloud: base_url 0, email 1, api_token 2, source 3, max_pages 4, timeout_s 5. Bearer:
    // base_url 0, token 1, source 2, max_pages 3, timeout_s 4. So the source is at n - 1 and the
    // timeout at n + 1 in both layouts.
    const int n = cloud ? 4 : 3;
    // The lambda picks one of two name lists while building `a` in a single initialisation. Each
    // branch returns a temporary, which C++17 constructs directly in `a`, so Args needs to be
    // neither copied nor moved.
    Args a = [&] {
        if (cloud)
            return Args(args, kw, {"base_url", "email", "api_token", space ? "space_key" : "page_ids", "max_pages", "timeout_s"}, n, fname);
        return Args(args, kw, {"base_url", "token", space ? "space_key" : "page_ids", "max_pages", "timeout_s"}, n, fname);
    }();
    ConfluenceLoaderConfig c;
    c.base_url = convert_arg(a, 0, to_string);
    // Braced initialisers are evaluated left to right, so the email is converted before the token,
    // and if both are bad the email's error is the one raised.
    if (cloud) c.auth = ConfluenceLoaderConfig::Basic{convert_arg(a, 1, to_string), convert_arg(a, 2, to_string)};
    else c.auth = ConfluenceLoaderConfig::Bearer{convert_arg(a, 1, to_string)};
    // As in the Notion loader, the alternative held by `source` records whether a space or a list
    // of pages was asked for.
    if (space) c.source = ConfluenceLoaderConfig::Space{convert_arg(a, n - 1, to_string)};
    else c.source = convert_arg(a, n - 1, to_string_sequence);
    // A space gets a cap of 1000 when max_pages is left out, and None removes it. A list of pages
    // is already bounded by the caller, so there a left-out max_pages keeps the config's own
    // default.
    if (space) c.max_pages = cap_arg(a, n, 1000);
    else if (a.opt(n)) c.max_pages = static_cast<std::size_t>(convert_arg(a, n, to_u64));
    c.timeout = seconds_arg(a, n + 1, 30);
    return py_new(confluence_spec(), std::move(c));
}

PyObject* confluence_pages_cloud(PyObject*, PyObject* args, PyObject* kw) {
    // The two flags are `cloud` and `space`, in that order. They must agree with the method name
    // passed here and with the signature text in kConfluenceMethods, since nothing checks them
    // against each other.
    return guard([&] { return confluence_make(args, kw, true, false, "from_pages_cloud"); });
}
PyObject* confluence_space_cloud(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&] { return confluence_make(args, kw, true, true, "from_space_cloud"); });
}
PyObject* confluence_pages_bearer(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&] { return confluence_make(args, kw, false, false, "from_pages_bearer"); });
}
PyObject* confluence_space_bearer(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&] { return confluence_make(args, kw, false, true, "from_space_bearer"); });
}

PyObject* confluence_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ConfluenceLoaderConfig> me(self, confluence_spec());
        ConfluenceLoaderConfig config = *me;
        return run_load([&] { return load_confluence(config); });
    });
}

PyObject* confluence_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ConfluenceLoaderConfig> me(self, confluence_spec());
        // The address goes through shown_url because a caller may have pasted one with a password
        // or a query in it. The credentials held in `auth` are not printed in any form.
        return from_string(fmt::format("ConfluenceLoader(base_url={:?})", shown_url(me->base_url)));
    });
}

// -------------------------------------------------------------------------------- Google Drive

PyObject* gdrive_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"access_token", "folder_id", "query", "mime_types", "include_binaries", "max_files", "base_url", "timeout_s"},
               1, "GoogleDriveLoader");
        GoogleDriveLoaderConfig c;
        c.access_token = convert_arg(a, 0, to_string);
        // folder_id, query and mime_types are independent filters, and each keeps the config's own
        // default unless a value is given. All three can be set together; how they combine is up
        // to load_google_drive.
        if (a.opt(1)) c.folder_id = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.query = convert_arg(a, 2, to_string);
        if (a.opt(3)) c.mime_types = convert_arg(a, 3, to_string_sequence);
        c.include_binaries = flag_arg(a, 4, false);
        // At most 500 files when left out; None removes the cap, and 0 is kept as 0.
        c.max_files = cap_arg(a, 5, 500);
        if (a.opt(6)) c.base_url = convert_arg(a, 6, to_string);
        c.timeout = seconds_arg(a, 7, 30);
        return py_new(gdrive_spec(), std::move(c));
    });
}

PyObject* gdrive_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GoogleDriveLoaderConfig> me(self, gdrive_spec());
        GoogleDriveLoaderConfig config = *me;
        return run_load([&] { return load_google_drive(config); });
    });
}

PyObject* gdrive_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GoogleDriveLoaderConfig> me(self, gdrive_spec());
        // folder_id is optional, so it is formatted in two steps: a set id is quoted first and
        // then inserted as it is, while an unset one prints as the bare word None. That keeps a
        // missing folder distinct from one whose id is the text "None", which prints with quotes.
        return from_string(fmt::format("GoogleDriveLoader(folder_id={})", me->folder_id ? fmt::format("{:?}", *me->folder_id) : "None"));
    });
}

// -------------------------------------------------------------------------------------- GitHub

// Extensions as the repository loaders keep them: ASCII lower case, one leading ".".
std::vector<std::string> normalised_extensions(std::vector<std::string> list) {
    for (std::string& e : list) {
        // The range test is written out instead of calling tolower, so the result does not depend
        // on the C locale, and the bytes of non-ASCII UTF-8 characters pass through unchanged. For
        // 'T' the sum is 84 - 65 + 97 = 116, which is 't'.
        for (char& ch : e)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        // Tested first so that an extension already written with a dot does not get a second one.
        // starts_with is false for an empty string, so the insert also works there.
        if (!e.starts_with('.')) e.insert(e.begin(), '.');
    }
    return list;
}

PyObject* gh_issues_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"token", "owner", "repo", "state", "include_comments", "labels", "max_issues", "base_url", "timeout_s"}, 3,
               "GithubIssuesLoader");
        GithubIssuesLoaderConfig c;
        c.token = convert_arg(a, 0, to_string);
        c.owner = convert_arg(a, 1, to_string);
        c.repo = convert_arg(a, 2, to_string);
        // Read with a[3], so only leaving `state` out keeps the config's default; None would go to
        // to_string. The text is not checked against a list of known states here.
        if (a[3]) c.state = convert_arg(a, 3, to_string);
        c.include_comments = flag_arg(a, 4, false);
        if (a.opt(5)) c.labels = convert_arg(a, 5, to_string_sequence);
        // At most 1000 issues when left out; None removes the cap.
        c.max_issues = cap_arg(a, 6, 1000);
        if (a.opt(7)) c.base_url = convert_arg(a, 7, to_string);
        c.timeout = seconds_arg(a, 8, 30);
        return py_new(gh_issues_spec(), std::move(c));
    });
}

PyObject* gh_files_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"token", "owner", "repo", "ref", "extensions", "exclude_paths", "max_files", "max_file_size_bytes", "base_url",
                "timeout_s"},
               3, "GithubFilesLoader");
        GithubFilesLoaderConfig c;
        c.token = convert_arg(a, 0, to_string);
        c.owner = convert_arg(a, 1, to_string);
        c.repo = convert_arg(a, 2, to_string);
        if (a[3]) c.ref = convert_arg(a, 3, to_string);
        // Extensions are brought to one form once, at construction, so the stored list no longer
        // depends on how the caller wrote them. exclude_paths on the next line gets no such
        // treatment and keeps its case and spelling.
        if (a.opt(4)) c.extensions = normalised_extensions(convert_arg(a, 4, to_string_sequence));
        if (a.opt(5)) c.exclude_paths = convert_arg(a, 5, to_string_sequence);
        c.max_files = cap_arg(a, 6, 500);
        // The default is 1048576 bytes, which is 1024 * 1024 or 1 MiB. This goes through
        // count_arg, so None does not lift the size limit the way it lifts max_files.
        c.max_file_size_bytes = count_arg(a, 7, 1048576);
        if (a.opt(8)) c.base_url = convert_arg(a, 8, to_string);
        c.timeout = seconds_arg(a, 9, 30);
        return py_new(gh_files_spec(), std::move(c));
    });
}

PyObject* gh_issues_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GithubIssuesLoaderConfig> me(self, gh_issues_spec());
        GithubIssuesLoaderConfig config = *me;
        return run_load([&] { return load_github_issues(config); });
    });
}

PyObject* gh_files_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GithubFilesLoaderConfig> me(self, gh_files_spec());
        // The copy includes the extension and path lists, so its cost grows with them, but it is
        // made once per load and not per file.
        GithubFilesLoaderConfig config = *me;
        return run_load([&] { return load_github_files(config); });
    });
}

PyObject* gh_issues_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GithubIssuesLoaderConfig> me(self, gh_issues_spec());
        return from_string(fmt::format("GithubIssuesLoader(owner={:?}, repo={:?})", me->owner, me->repo));
    });
}

PyObject* gh_files_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GithubFilesLoaderConfig> me(self, gh_files_spec());
        // `ref` is part of the text because two loaders of the same repository can differ only in
        // it. The token is not shown.
        return from_string(fmt::format("GithubFilesLoader(owner={:?}, repo={:?}, ref={:?})", me->owner, me->repo, me->ref));
    });
}

// -------------------------------------------------------------------------------------- GitLab

PyObject* gl_issues_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // There is no timeout_s among these names, nor in gl_files_new, so both GitLab loaders run
        // with whatever timeout their config type starts with. base_url also comes third here, not
        // near the end as in the GitHub loaders, which matters to callers passing arguments by
        // position.
        Args a(args, kw, {"token", "project", "base_url", "state", "include_notes", "labels", "max_issues", "oauth"}, 2,
               "GitLabIssuesLoader");
        GitLabIssuesLoaderConfig c;
        c.token = convert_arg(a, 0, to_string);
        c.project = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.base_url = convert_arg(a, 2, to_string);
        if (a[3]) c.state = convert_arg(a, 3, to_string);
        c.include_notes = flag_arg(a, 4, false);
        if (a.opt(5)) c.labels = convert_arg(a, 5, to_string_sequence);
        c.max_issues = cap_arg(a, 6, 1000);
        // `oauth` is kept as a flag next to the token, and the token itself is stored unchanged
        // either way.
        c.oauth = flag_arg(a, 7, false);
        return py_new(gl_issues_spec(), std::move(c));
    });
}

PyObject* gl_files_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"token", "project", "base_url", "git_ref", "extensions", "exclude_paths", "max_files", "max_file_size_bytes",
                "oauth"},
               2, "GitLabFilesLoader");
        GitLabFilesLoaderConfig c;
        c.token = convert_arg(a, 0, to_string);
        c.project = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.base_url = convert_arg(a, 2, to_string);
        if (a[3]) c.git_ref = convert_arg(a, 3, to_string);
        // The same helper as for GitHub, so an extension list written for one file loader means
        // the same to the other.
        if (a.opt(4)) c.extensions = normalised_extensions(convert_arg(a, 4, to_string_sequence));
        if (a.opt(5)) c.exclude_paths = convert_arg(a, 5, to_string_sequence);
        c.max_files = cap_arg(a, 6, 500);
        // The same 1 MiB default as the GitHub file loader, and again None is not a way to remove
        // it.
        c.max_file_size_bytes = count_arg(a, 7, 1048576);
        c.oauth = flag_arg(a, 8, false);
        return py_new(gl_files_spec(), std::move(c));
    });
}

PyObject* gl_issues_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GitLabIssuesLoaderConfig> me(self, gl_issues_spec());
        GitLabIssuesLoaderConfig config = *me;
        return run_load([&] { return load_gitlab_issues(config); });
    });
}

PyObject* gl_files_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<GitLabFilesLoaderConfig> me(self, gl_files_spec());
        GitLabFilesLoaderConfig config = *me;
        return run_load([&] { return load_gitlab_files(config); });
    });
}

PyObject* gl_issues_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GitLabIssuesLoaderConfig> me(self, gl_issues_spec());
        return from_string(fmt::format("GitLabIssuesLoader(project={:?})", me->project));
    });
}

PyObject* gl_files_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<GitLabFilesLoaderConfig> me(self, gl_files_spec());
        // The project and git_ref identify the loader; the token and the oauth flag are left out.
        return from_string(fmt::format("GitLabFilesLoader(project={:?}, git_ref={:?})", me->project, me->git_ref));
    });
}

// -------------------------------------------------------------------------------------- Linear

PyObject* linear_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "team_key", "state_names", "label_names", "max_issues", "base_url", "timeout_s"}, 1,
               "LinearIssuesLoader");
        LinearIssuesLoaderConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        if (a.opt(1)) c.team_key = convert_arg(a, 1, to_string);
        if (a.opt(2)) c.state_names = convert_arg(a, 2, to_string_sequence);
        if (a.opt(3)) c.label_names = convert_arg(a, 3, to_string_sequence);
        // Uses count_arg and not cap_arg, so this class has no way to ask for "no cap" with None:
        // left out gives 500, and any other limit must be a number.
        c.max_issues = static_cast<std::size_t>(count_arg(a, 4, 500));
        if (a.opt(5)) c.base_url = convert_arg(a, 5, to_string);
        c.timeout = seconds_arg(a, 6, 30);
        return py_new(linear_spec(), std::move(c));
    });
}

PyObject* linear_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<LinearIssuesLoaderConfig> me(self, linear_spec());
        LinearIssuesLoaderConfig config = *me;
        return run_load([&] { return load_linear(config); });
    });
}

PyObject* linear_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<LinearIssuesLoaderConfig> me(self, linear_spec());
        // An unset team_key prints as the bare word None, a set one in quotes, as in
        // LinearIssuesLoader(team_key="ENG").
        return from_string(fmt::format("LinearIssuesLoader(team_key={})", me->team_key ? fmt::format("{:?}", *me->team_key) : "None"));
    });
}

// ---------------------------------------------------------------------------------------- Jira

PyObject* jira_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base_url", "jql", "email", "api_token", "bearer_token", "max_issues", "timeout_s"}, 2,
               "JiraIssuesLoader");
        JiraLoaderConfig c;
        c.base_url = convert_arg(a, 0, to_string);
        c.jql = convert_arg(a, 1, to_string);
        // Kept as optionals outside the config because the check below must know which ones were
        // given, not what they contain: an empty string still counts as given.
        std::optional<std::string> email, token, bearer;
        if (a.opt(2)) email = convert_arg(a, 2, to_string);
        if (a.opt(3)) token = convert_arg(a, 3, to_string);
        if (a.opt(4)) bearer = convert_arg(a, 4, to_string);
        c.max_issues = static_cast<std::size_t>(count_arg(a, 5, 500));
        c.timeout = seconds_arg(a, 6, 30);
        // Exactly two combinations are accepted: email with api_token, or bearer_token alone.
        // Everything else falls to the error, including an email without its token, and a full
        // pair passed together with a bearer token, since choosing one silently would hide the
        // caller's mistake.
        if (email && token && !bearer) {
            // HTTP Basic authentication joins the two parts with a colon and encodes the result in
            // Base64: email "a" and token "b" give "a:b", and so "Basic YTpi". The config keeps
            // only this finished header value, so load_jira need not know which scheme was chosen.
            c.authorization = "Basic " + base64_encode(*email + ":" + *token);
        } else if (bearer && !email && !token) {
            c.authorization = "Bearer " + *bearer;
        } else {
            // This has to leave the function by throwing, since past this branch py_new would
            // store a config with no authorization set. It comes after all conversions, so an
            // argument of the wrong type is reported before a wrong combination.
            runtime_error(
                "JiraIssuesLoader: pass either (email, api_token) for Cloud OR (bearer_token) for Data Center \u2014 "
                "not both, not neither");
        }
        return py_new(jira_spec(), std::move(c));
    });
}

PyObject* jira_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<JiraLoaderConfig> me(self, jira_spec());
        JiraLoaderConfig config = *me;
        return run_load([&] { return load_jira(config); });
    });
}

PyObject* jira_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<JiraLoaderConfig> me(self, jira_spec());
        // Only the address is masked; the JQL text is printed in full, quoted and escaped. The
        // authorization value never appears.
        return from_string(fmt::format("JiraIssuesLoader(base_url={:?}, jql={:?})", shown_url(me->base_url), me->jql));
    });
}

// ---------------------------------------------------------------------------------- class tables

PyMethodDef kGmailMethods[] = {{"load", reinterpret_cast<PyCFunction>(&gmail_load), METH_NOARGS, "load($self)\n--\n\n"},
                               {nullptr, nullptr, 0, nullptr}};
PyMethodDef kSlackMethods[] = {{"load", reinterpret_cast<PyCFunction>(&slack_load), METH_NOARGS, "load($self)\n--\n\n"},
                               {nullptr, nullptr, 0, nullptr}};

// METH_STATIC means Python passes no object, so the constructors ignore their first parameter. The
// signature text is written by hand: max_pages=None for pages and max_pages=... for a database
// must stay in step with how each function reads that argument.
PyMethodDef kNotionMethods[] = {
    {"from_pages", fn(&notion_from_pages), kKw | METH_STATIC,
     "from_pages(api_key, page_ids, base_url=None, max_pages=None, timeout_s=30)\n--\n\n"
     "Load the listed pages, in the given order."},
    {"from_database", fn(&notion_from_database), kKw | METH_STATIC,
     "from_database(api_key, database_id, base_url=None, max_pages=..., timeout_s=30)\n--\n\n"
     "Load every page a query of the database returns; at most 1000 unless `max_pages` says otherwise (None: all)."},
    {"load", reinterpret_cast<PyCFunction>(&notion_load), METH_NOARGS, "load($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
// The order of names in each signature must match the name lists in confluence_make, because
// callers may pass the arguments by position.
PyMethodDef kConfluenceMethods[] = {
    {"from_pages_cloud", fn(&confluence_pages_cloud), kKw | METH_STATIC,
     "from_pages_cloud(base_url, email, api_token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"},
    {"from_space_cloud", fn(&confluence_space_cloud), kKw | METH_STATIC,
     "from_space_cloud(base_url, email, api_token, space_key, max_pages=..., timeout_s=30)\n--\n\n"},
    {"from_pages_bearer", fn(&confluence_pages_bearer), kKw | METH_STATIC,
     "from_pages_bearer(base_url, token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"},
    {"from_space_bearer", fn(&confluence_space_bearer), kKw | METH_STATIC,
     "from_space_bearer(base_url, token, space_key, max_pages=..., timeout_s=30)\n--\n\n"},
    {"load", reinterpret_cast<PyCFunction>(&confluence_load), METH_NOARGS, "load($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGdriveMethods[] = {{"load", reinterpret_cast<PyCFunction>(&gdrive_load), METH_NOARGS, "load($self)\n--\n\n"},
                                {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGhIssuesMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&gh_issues_load), METH_NOARGS, "load($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGhFilesMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&gh_files_load), METH_NOARGS, "load($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGlIssuesMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&gl_issues_load), METH_NOARGS, "load($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGlFilesMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&gl_files_load), METH_NOARGS, "load($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kLinearMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&linear_load), METH_NOARGS, "load($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kJiraMethods[] = {{"load", reinterpret_cast<PyCFunction>(&jira_load), METH_NOARGS, "load($self)\n--\n\n"},
                              {nullptr, nullptr, 0, nullptr}};

// The function-local static builds the class on the first call and returns the same object ever
// after, so every caller shares one spec; C++ makes that first initialisation thread-safe. No
// Py_tp_new slot is given, as configured objects come from the static constructors from_pages and
// from_database.
ClassSpec& notion_spec() {
    static ClassSpec s = make_class<NotionLoaderConfig>("NotionLoader", "corvane.loaders", kNotionMethods, nullptr,
                                                        {{Py_tp_repr, reinterpret_cast<void*>(&notion_repr)}});
    return s;
}
// Like Notion, this passes only a repr slot, since the four static constructors create the
// configured objects.
ClassSpec& confluence_spec() {
    static ClassSpec s = make_class<ConfluenceLoaderConfig>("ConfluenceLoader", "corvane.loaders", kConfluenceMethods,
                                                            nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&confluence_repr)}});
    return s;
}
// Here and in the specs below, Py_tp_new points at the function that parses the arguments, so
// calling the class from Python builds the config directly. The config type given to make_class
// must be the one that the matching functions name in Borrow.
ClassSpec& gdrive_spec() {
    static ClassSpec s = make_class<GoogleDriveLoaderConfig>(
        "GoogleDriveLoader", "corvane.loaders", kGdriveMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gdrive_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gdrive_repr)}});
    return s;
}
ClassSpec& gh_issues_spec() {
    static ClassSpec s = make_class<GithubIssuesLoaderConfig>(
        "GithubIssuesLoader", "corvane.loaders", kGhIssuesMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gh_issues_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gh_issues_repr)}});
    return s;
}
ClassSpec& gh_files_spec() {
    static ClassSpec s = make_class<GithubFilesLoaderConfig>(
        "GithubFilesLoader", "corvane.loaders", kGhFilesMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gh_files_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gh_files_repr)}});
    return s;
}
ClassSpec& gl_issues_spec() {
    static ClassSpec s = make_class<GitLabIssuesLoaderConfig>(
        "GitLabIssuesLoader", "corvane.loaders", kGlIssuesMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gl_issues_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gl_issues_repr)}});
    return s;
}
ClassSpec& gl_files_spec() {
    static ClassSpec s = make_class<GitLabFilesLoaderConfig>(
        "GitLabFilesLoader", "corvane.loaders", kGlFilesMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gl_files_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gl_files_repr)}});
    return s;
}
ClassSpec& linear_spec() {
    static ClassSpec s = make_class<LinearIssuesLoaderConfig>(
        "LinearIssuesLoader", "corvane.loaders", kLinearMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&linear_new)}, {Py_tp_repr, reinterpret_cast<void*>(&linear_repr)}});
    return s;
}
// The Python name is JiraIssuesLoader although the config type is JiraLoaderConfig; the messages
// and the repr use the Python name as well.
ClassSpec& jira_spec() {
    static ClassSpec s = make_class<JiraLoaderConfig>(
        "JiraIssuesLoader", "corvane.loaders", kJiraMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&jira_new)}, {Py_tp_repr, reinterpret_cast<void*>(&jira_repr)}});
    return s;
}

ClassSpec& gmail_spec() {
    static ClassSpec s = make_class<GmailLoaderConfig>(
        "GmailLoader", "corvane.loaders", kGmailMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&gmail_new)}, {Py_tp_repr, reinterpret_cast<void*>(&gmail_repr)}});
    return s;
}
ClassSpec& slack_spec() {
    static ClassSpec s = make_class<SlackLoaderConfig>(
        "SlackLoader", "corvane.loaders", kSlackMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&slack_new)}, {Py_tp_repr, reinterpret_cast<void*>(&slack_repr)}});
    return s;
}

// One line per class; a new loader needs its own here besides its spec. These come after the
// method tables, so within this file the tables are initialised before anything the registrations
// run at start-up.
CORVANE_REGISTER_CLASS(gmail_spec());
CORVANE_REGISTER_CLASS(slack_spec());
CORVANE_REGISTER_CLASS(notion_spec());
CORVANE_REGISTER_CLASS(jira_spec());
CORVANE_REGISTER_CLASS(confluence_spec());
CORVANE_REGISTER_CLASS(gdrive_spec());
CORVANE_REGISTER_CLASS(gh_issues_spec());
CORVANE_REGISTER_CLASS(gh_files_spec());
CORVANE_REGISTER_CLASS(gl_issues_spec());
CORVANE_REGISTER_CLASS(gl_files_spec());
CORVANE_REGISTER_CLASS(linear_spec());

}  // namespace
}  // namespace corvane::py
