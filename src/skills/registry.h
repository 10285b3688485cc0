// CompositeProvider chains skill sources; Registry is the locked facade over
// one source that the session hook and the skill tools share.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "skills/loader.h"
#include "skills/skill.h"

namespace korvanth::skills {

// Several providers in priority order (the first wins). No lock, no cache:
// each call asks the providers afresh.
class CompositeProvider : public Provider {
 public:
  explicit CompositeProvider(std::vector<std::shared_ptr<Provider>> providers);

  // The skill of the first provider whose Get yields one without error;
  // ErrSkillNotFound when none does.
  Result<SkillPtr> Get(std::string_view name) const override;
  // Every provider's list in order, each name kept once (its first skill),
  // in order of first appearance.
  std::vector<SkillPtr> List() const override;
  // The file operations ask only the first provider that has the skill and
  // return exactly what it returns, error included; ErrSkillNotFound when
  // no provider has it.
  Result<std::vector<DirEntry>> ListFiles(std::string_view name,
                                          std::string_view path) const override;
  Result<std::vector<Resource>> ListResources(std::string_view name) const override;
  Result<std::string> LoadResource(std::string_view name, std::string_view path) const override;
  Result<std::string> ReadFile(std::string_view name, std::string_view path) const override;

 private:
  const Provider* Owner(std::string_view name) const;

  std::vector<std::shared_ptr<Provider>> providers_;
};

template <class... P>
std::shared_ptr<CompositeProvider> NewCompositeProvider(P... providers) {
  return std::make_shared<CompositeProvider>(
      std::vector<std::shared_ptr<Provider>>{std::move(providers)...});
}

// Serialises access to one provider: the lookups and file operations share
// a read lock (the tool calls of one turn run at once), Refresh and Delete
// take the write lock. Safe for concurrent use.
class Registry {
 public:
  explicit Registry(std::shared_ptr<Provider> provider);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::vector<SkillPtr> List() const;
  Result<SkillPtr> Get(std::string_view name) const;
  Result<std::string> LoadResource(std::string_view name, std::string_view path) const;
  Result<std::vector<Resource>> ListResources(std::string_view name) const;
  Result<std::vector<DirEntry>> ListFiles(std::string_view name, std::string_view path) const;
  Result<std::string> ReadFile(std::string_view name, std::string_view path) const;

  // For a Loader: a new loader over the same paths and options is loaded
  // and, when that succeeds, replaces it (else the error is returned and the
  // old one stays). Other providers: nothing happens.
  Status Refresh();
  // The loader's skills paths; empty for any other provider.
  std::vector<std::string> Locations() const;
  // Delete of a Loader; any other provider gives ErrSkillNotFound.
  Status Delete(std::string_view name);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Provider> provider_;
};

inline std::shared_ptr<Registry> NewRegistry(std::shared_ptr<Provider> provider) {
  return std::make_shared<Registry>(std::move(provider));
}

}  // namespace korvanth::skills
