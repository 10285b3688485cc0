// Lexical operations on slash-separated Unix paths, and shell-style file-name
// patterns.
//
// Everything here except Glob works on the text alone: no file-system access,
// no symbolic-link resolution. The rules are those of the classic Unix path
// algebra ("a/../b/" cleans to "b", "" to "."), which differ from
// std::filesystem's normalisation; other modules rely on these exact results
// (for confinement checks and for texts shown to users), so do not replace
// them with std::filesystem calls.
//
// All functions take views and return owned strings; nothing is retained.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace korvanth::util::filepath {

// The error kind of a malformed pattern given to Match or Glob.
inline constexpr ErrorKind kErrBadPattern{"syntax error in pattern"};

// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes become one, "." elements go, each ".." removes the element
// before it, ".." at the start of a rooted path goes ("/../x" is "/x"), and a
// trailing slash goes except on "/". The empty path cleans to ".".
// Leading ".." elements of a relative path stay ("../../a").
std::string Clean(std::string_view path);

// The elements joined with "/" and then Cleaned. Empty elements are ignored;
// when all are empty (or there are none) the result is "".
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string>& elements);

// A relative path that, joined to `base`, is lexically equal to `target`
// (both are Cleaned first). "." when they are equal. Fails with
// "Rel: can't make <target> relative to <base>" (the texts as given) when one
// is absolute and the other is not, or when `base` keeps a ".." element that
// `target` does not share, so no relative path can be formed.
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes removed first. "." for the empty path,
// "/" for a path made of slashes only.
std::string Base(std::string_view path);

// All but the last element, Cleaned. "." when there is no slash; "/" for
// "/x".
std::string Dir(std::string_view path);

// The extension of the last element: the text from its last "." on (".gz" of
// "a.tar.gz"), or "" when the last element has no dot.
std::string Ext(std::string_view path);

// True for a path beginning with "/".
bool IsAbs(std::string_view path);

// `path` split after its last slash: {dir, file} with dir keeping the
// trailing slash, so dir + file == path. {"", path} when there is no slash.
std::pair<std::string, std::string> Split(std::string_view path);

// True when `path` is non-empty, relative, and stays within the directory it
// is evaluated in: it does not climb out with ".." ("a/../b" is local,
// "a/../../b" is not). Purely lexical: symbolic links are not considered.
bool IsLocal(std::string_view path);

// True when `path` equals `root` or lies beneath it, comparing whole
// elements after Cleaning both: "/data/x" is under "/data", "/data2" is not.
// Every absolute path is under "/"; every local relative path (see IsLocal)
// and "." are under ".". An absolute path is never under a relative root nor
// the reverse. Purely lexical: resolve symbolic links first where they matter.
bool HasPathPrefix(std::string_view path, std::string_view root);

// Whether `name` matches the shell file-name `pattern` as a whole:
//   *        any run of characters other than "/" (also the empty run)
//   ?        one character other than "/"
//   [...]    one character out of a class of characters and ranges "a-z";
//            "[^...]" negates; the class must not be empty
//   \c       the character c itself (also inside classes)
//   other    the character itself
// Characters are UTF-8 code points. A malformed pattern fails with
// kErrBadPattern, whether or not the name would have matched up to the
// malformed part.
Result<bool> Match(std::string_view pattern, std::string_view name);

// The paths of the files whose names match `pattern`, each element of the
// pattern matched with Match against the entries of its directory (sorted
// byte-wise per directory, "." and ".." never included; hidden entries are
// matched like any other). A pattern without any of "*?[\" is returned as the
// single match when it exists (without following a final symbolic link).
// Directories that cannot be read are skipped silently; the only failure is
// kErrBadPattern for a malformed pattern.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace korvanth::util::filepath

// The path helpers are filepath::Clean, filepath::Join... anywhere under korvanth.
namespace korvanth {
namespace filepath = util::filepath;
}  // namespace korvanth
