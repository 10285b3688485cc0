// The skill installer behind `skills install`: download (HTTP GET, at most
// 100 MiB within 60 s) or a local file; zip, gzip-compressed tar or tar
// archives unpacked under strict rules (no links, nothing outside the
// extraction directory, at most 500 MiB of data); SKILL.md checked; the
// skill directory moved into the skills directory, replacing an older one
// only once the new one is in place. Temporary directories are made under
// $TMPDIR (else /tmp) and removed on every path.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/error.h"

namespace korvanth::cmd {

inline constexpr int64_t kMaxSkillDownloadBytes = 104857600;
inline constexpr int64_t kMaxSkillExtractedBytes = 524288000;

// Prints "Downloading from <url>..." on `out`, downloads and installs.
Status InstallSkillFromURL(const std::string& skills_dir, const std::string& url,
                           std::ostream& out);
// "file not found: <path>" when nothing is there; else installs the archive
// under its own file name.
Status InstallSkillFromFile(const std::string& skills_dir, const std::string& path,
                            std::ostream& out);
// Extracts, validates and moves the skill into place, then prints
// "Installed skill: <name>" and its description.
Status InstallValidatedSkill(const std::string& skills_dir, const std::string& archive_path,
                             const std::string& archive_name, std::ostream& out);
// Unpacks the archive into `dest` and checks its SKILL.md; returns the skill
// directory's name inside `dest`.
Result<std::string> ExtractAndValidateSkill(const std::string& dest,
                                            const std::string& archive_path,
                                            const std::string& archive_name);
// Moves `source` to skills_dir/name. An existing directory there is moved
// aside first and removed only after the new one is in place; when the move
// fails it is put back.
Status ReplaceSkillDir(const std::string& skills_dir, const std::string& name,
                       const std::string& source);

// The file name of a download: the Content-Disposition name, else the URL
// path's last element when it has an archive suffix, else the `slug` query
// parameter with ".zip", else "skill.zip".
std::string FilenameFromResponse(const http::Headers& headers, std::string_view url);
std::string ParseContentDispositionFilename(std::string_view value);
std::string SanitizeFilename(std::string_view name);
bool IsValidArchiveFilename(std::string_view name);

}  // namespace korvanth::cmd
