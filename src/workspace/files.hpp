// The file API over a workspace: path confinement, listing, text reading and
// writing, folders, streamed uploads, deletion, renaming and file responses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/http.hpp"
#include "workspace/workspaces.hpp"

namespace bw::workspace {

// Text files (editor), matched on the last suffix with exact letter case.
inline constexpr std::array<std::string_view, 16> TEXT_SUFFIXES = {
    ".R", ".r", ".js", ".md", ".py", ".css", ".qmd", ".rmd",
    ".sql", ".yml", ".yaml", ".csv", ".tsv", ".txt", ".html", ".json"};
// Previewable files, matched on the last suffix in lower case.
inline constexpr std::array<std::string_view, 12> PREVIEW_SUFFIXES = {
    ".gif", ".htm", ".jpg", ".jpeg", ".pdf", ".png", ".svg", ".csv", ".tsv", ".txt", ".html", ".json"};
inline constexpr int64_t MAX_TEXT_BYTES = 2097152;
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1048576;

// Confines a client path to `root`: the result (links followed) is the root
// or lies below it, else HTTP 400 "Ruta fuera del espacio del usuario.".
// An empty path is the root; an absolute one replaces the root in the join.
std::string safe_path_in(const std::string& root, std::string_view client_path);
std::string safe_path(const Workspace& ws, std::string_view client_path);
// "/"-separated path of a resolved path below the root ("" for the root).
std::string relative_to_home(const std::string& resolved, const std::string& root);
std::string relative_to_home(const Workspace& ws, const std::string& resolved);

// The last suffix as in "name.tar.gz" -> ".gz"; "" for ".bashrc" or "a.".
std::string file_suffix(std::string_view name);
// UTF-8 with U+FFFD for undecodable bytes, CR LF and CR turned into LF.
std::string decode_text(std::string_view bytes);
// Media type by extension (standard table), "application/octet-stream" when unknown.
std::string guess_media_type(std::string_view filename);
// Content-Disposition value; non-ASCII names get an RFC 5987 filename*.
std::string content_disposition(std::string_view type, std::string_view filename);

// The operations behind the routes (plain JSON results, HttpError refusals).
nlohmann::json list_dir(const Workspace& ws, std::string_view path);
nlohmann::json read_text(const Workspace& ws, std::string_view path);
nlohmann::json write_text(const Workspace& ws, std::string_view path, std::string_view content);
nlohmann::json make_folder(const Workspace& ws, std::string_view path);
bool delete_path(const Workspace& ws, std::string_view path);
nlohmann::json rename_path(const Workspace& ws, std::string_view source, std::string_view target);

// A file response honouring a single-range Range header (206/416).
Response file_response(const Request& req, const std::string& path, std::string content_type,
                       std::string_view disposition, std::string_view filename);

RouteTable file_routes();

}  // namespace bw::workspace
