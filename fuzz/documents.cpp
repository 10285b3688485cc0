// libFuzzer target for the front matter and Markdown of the documents users
// and installed skills write: SKILL.md, PIPELINE.md, STAGE.md and PROJECT.md.
//
// The input is the documents one after the other, each ended by a line
// "--8<--": SKILL.md, PIPELINE.md, then the STAGE.md of stages s0, s1, ...,
// and the last piece is PROJECT.md. Each is split and decoded on its own;
// then the files are written into a scratch directory and loaded as the
// program loads them (the skill, the pipeline with its stages, the project's
// view of the pipeline and its parameters, the parameter prompt over
// PROJECT.md).
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/project_params.h"
#include "frontmatter/frontmatter.h"
#include "pipeline/loader.h"
#include "pipeline/params.h"
#include "project/pipeline_source.h"
#include "skills/loader.h"
#include "skills/skill.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Removed when the fuzzer exits, so that runs leave nothing behind.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Scratch() {
  static const ScratchDir dir{[] {
    // In memory: every input writes its files, and a disk would set the pace.
    char tmpl[] = "/dev/shm/kv-fuzz-documents-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }()};
  return dir.path;
}

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

std::vector<std::string_view> Pieces(std::string_view input) {
  static constexpr std::string_view kEnd = "\n--8<--\n";
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = input.find(kEnd);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + kEnd.size());
  }
  out.push_back(input);
  return out;
}

void CheckSplit(std::string_view text) {
  auto split = frontmatter::SplitText(text);
  if (!split) return;
  if (!split->has_frontmatter) return;
  if (auto doc = frontmatter::ParseDocument(split->yaml)) {
    std::string s;
    std::vector<std::string> list;
    (void)frontmatter::DecodeText(*doc, s);
    (void)frontmatter::DecodeTextList(*doc, list);
    if (doc->IsMap()) {
      for (const auto& entry : *doc) {
        (void)frontmatter::DecodeText(entry.second, s);
        (void)frontmatter::DecodeTextList(entry.second, list);
        (void)pipeline::PlainText(pipeline::PlainValue(entry.second));
      }
    }
  }
}

void Skill(std::string_view text) {
  CheckSplit(text);
  auto parsed = skills::ParseSkillFile(text);
  WriteFile(Scratch() / "skills" / "s" / "SKILL.md", text);
  skills::Loader loader({(Scratch() / "skills").string()}, skills::LoaderOptions{});
  auto skill = loader.LoadSkillFromDir("s");
  if (skill && *skill) {
    if (!parsed) Die("the loader took a SKILL.md the parser refused", text);
    if ((*skill)->instructions != parsed->body) Die("the loaded skill lost its body", text);
  }
}

void Pipeline(const std::vector<std::string_view>& pieces) {
  const fs::path dir = Scratch() / "pipelines" / "p";
  fs::remove_all(dir);
  size_t stages = pieces.size() > 3 ? pieces.size() - 3 : 0;
  if (pieces.size() > 1) {
    CheckSplit(pieces[1]);
    (void)pipeline::ParsePipelineFile(pieces[1]);
    WriteFile(dir / "PIPELINE.md", pieces[1]);
  }
  for (size_t i = 0; i < stages; ++i) {
    std::string_view text = pieces[2 + i];
    CheckSplit(text);
    (void)pipeline::ParseStageFile(text);
    WriteFile(dir / "stages" / ("s" + std::to_string(i)) / "STAGE.md", text);
  }
  auto loaded =
      pipeline::NewLoader({(Scratch() / "pipelines").string()}).LoadPipeline(dir.string());
  pipeline::ParamDeclarations decls;
  if (loaded && *loaded && (*loaded)->frontmatter) {
    decls = (*loaded)->frontmatter->parameters;
    (void)pipeline::NormalizeParameters(decls, {});
    for (const auto& [name, decl] : decls) {
      if (decl && decl->default_value) (void)pipeline::PlainText(*decl->default_value);
    }
  }
  if (pieces.size() > 1) (void)project::LoadSourcePipelineDir(dir.string(), "p");
  std::string_view md = pieces.size() > 2 ? pieces.back() : std::string_view();
  std::string prompt = cmd::BuildProjectParamExtractionPrompt(md, "p", decls);
  if (prompt.find(md) == std::string::npos) Die("the prompt lost PROJECT.md", md);
  std::vector<std::string> names;
  for (const auto& [name, decl] : decls) names.push_back(" " + name + " ");
  (void)cmd::FilterKnownParamNames(names, decls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = Pieces(input);
  // Eight stages are as many kinds of binding as one pipeline can show.
  if (pieces.size() > 11) pieces.resize(11);
  Skill(pieces[0]);
  Pipeline(pieces);
  return 0;
}
