// libFuzzer target for a skill archive as `skills install` takes it: the
// input is the archive file (a zip when it starts with "PK", a gzip-compressed
// tar when it starts with the gzip magic, else a plain tar), installed by the
// command's own installer into a skills directory that already holds one
// skill. What matters: nothing outside the skills directory changes (a
// sentinel tree beside it, the archive itself) and the installer's temporary
// directories are gone; what lands in the skills directory is regular files
// and directories only (no link of any kind, no device, FIFO or socket), with
// no set-id or sticky bit, within the extraction allowance; a refused archive
// leaves the skills directory as it was, and an accepted one changes exactly
// one skill's folder, which holds its SKILL.md.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/skills_install.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::Die;
using fuzz::MakeTempDir;
using fuzz::Put;

const std::string& Root() {
  static const std::string root = MakeTempDir("/tmp/kv_fuzz_skill_XXXXXX");
  return root;
}

struct Node {
  mode_t mode = 0;  // the full st_mode, type and permission bits
  std::string bytes;
  bool operator==(const Node&) const = default;
};

// Every entry below `dir` as lstat sees it, links not followed, with the
// bytes of regular files.
std::map<std::string, Node> Tree(const std::string& dir) {
  std::map<std::string, Node> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node node{st.st_mode, {}};
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      node.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().string()] = std::move(node);
  }
  return out;
}

// The first path element below `dir`.
std::string TopName(const std::string& dir, const std::string& path) {
  std::string rest = path.substr(dir.size() + 1);
  return rest.substr(0, rest.find('/'));
}

std::string ArchiveName(std::string_view input) {
  if (input.starts_with("PK")) return "skill.zip";
  if (input.starts_with("\x1f\x8b")) return "skill.tar.gz";
  return "skill.tar";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The installer makes its temporary directories under $TMPDIR.
  ::setenv("TMPDIR", (Root() + "/tmp").c_str(), 1);
  // A run that ends without a fault leaves nothing behind; a fault's abort
  // skips this and leaves the tree to look at.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(Root(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string skills = Root() + "/skills";
  const std::string outside = Root() + "/outside";
  const std::string tmp = Root() + "/tmp";
  const std::string in = Root() + "/in";
  fs::remove_all(Root());
  fs::create_directories(tmp);
  Put(outside + "/keep.txt", "not the skills directory's");
  Put(outside + "/SKILL.md", "---\nname: outside\ndescription: d\n---\n");
  fs::create_directories(outside + "/skill");
  Put(skills + "/present/SKILL.md", "---\nname: present\ndescription: the old one\n---\nOld.\n");
  const std::string archive = in + "/" + ArchiveName(input);
  Put(archive, input);
  const auto outside_before = Tree(outside);
  const auto in_before = Tree(in);
  const auto skills_before = Tree(skills);

  std::ostringstream out;
  const Status st = cmd::InstallSkillFromFile(skills, archive, out);

  if (Tree(outside) != outside_before) Die("a file outside the skills directory changed", outside);
  if (Tree(in) != in_before) Die("the archive itself changed", archive);
  if (const auto left = Tree(tmp); !left.empty()) {
    Die("a temporary directory was left behind", left.begin()->first);
  }
  for (const auto& entry : fs::directory_iterator(Root())) {
    const std::string name = entry.path().filename().string();
    if (name != "skills" && name != "outside" && name != "tmp" && name != "in") {
      Die("something was made beside the skills directory", entry.path().string());
    }
  }

  const auto after = Tree(skills);
  int64_t total = 0;
  for (const auto& [path, node] : after) {
    if (!S_ISREG(node.mode) && !S_ISDIR(node.mode)) {
      Die("an entry that is neither a regular file nor a directory", path);
    }
    if ((node.mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) Die("a set-id or sticky bit", path);
    total += static_cast<int64_t>(node.bytes.size());
  }
  if (total > cmd::kMaxSkillExtractedBytes + 4096) Die("more than the allowance", skills);

  if (!st) {
    if (after != skills_before) Die("a refused archive changed the skills directory", skills);
    return 0;
  }
  // The names whose entries differ, before or after.
  std::set<std::string> changed;
  for (const auto& [path, node] : after) {
    auto it = skills_before.find(path);
    if (it == skills_before.end() || !(it->second == node)) changed.insert(TopName(skills, path));
  }
  for (const auto& [path, node] : skills_before) {
    if (!after.contains(path)) changed.insert(TopName(skills, path));
  }
  // None changed when the archive held exactly the skill already there.
  if (changed.size() > 1) Die("an install changed more than one skill's folder", skills);
  if (changed.empty()) return 0;
  const std::string name = *changed.begin();
  const auto skill_md = after.find(skills + "/" + name + "/SKILL.md");
  if (skill_md == after.end() || !S_ISREG(skill_md->second.mode)) {
    Die("an installed skill without its SKILL.md", name);
  }
  return 0;
}
