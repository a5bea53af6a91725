// "sqlite_query": one SQLite database file read through three gates that run before it is
// touched (a statement-keyword gate, a table allowlist taken from the names after FROM and JOIN,
// and a write check inside WITH statements), then opened read-only unless writes are enabled.
//
// The textual gates keep their texts, but a text scan cannot see every table a statement reads
// (quoted names, comma joins, comments standing for spaces). So the statement is also compiled
// under an authorizer that refuses reading any table outside the allowlist (reads of `sqlite_`
// tables and reads made through an allowlisted view stay allowed) and refuses ATTACH; such a
// refusal is "sqlite prepare: {}". Extension loading is never enabled, and a progress handler
// ends the statement when the call's token ends.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"

namespace corvane::tools {

struct SqliteQueryConfig {
    std::string db_path;
    std::set<std::string> allowed_tables;  // as configured
    bool read_only = true;
    std::uint64_t max_rows = 1000;
    std::uint64_t max_output_bytes = 262144;
    bool allow_pragma = false;
};

class SqliteQueryTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "sqlite_query"; }
    explicit SqliteQueryTool(SqliteQueryConfig config);
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const SqliteQueryConfig& config() const noexcept { return state_->config; }

private:
    struct State {
        SqliteQueryConfig config;
        std::set<std::string> allowed_lower;
    };
    std::shared_ptr<const State> state_;  // shared with the calls' blocking tasks
};

// The keyword and table gates alone (no database): nothing on success, else the InvalidInput text.
std::optional<std::string> sql_gate(std::string_view sql, const std::set<std::string>& allowed_lower, bool allow_pragma);

}  // namespace corvane::tools
