/*
 * Resolves skill names over several sources and guards one source for concurrent use.
 * CompositeProvider asks its providers in order and sends a file operation to the first that has
 * the skill. Registry forwards lookups under a shared lock and takes the exclusive lock to reload
 * or delete, which work only when its provider is a Loader. A Registry without a provider answers
 * as if it held no skills.
 */
#include "skills/registry.h"

#include <mutex>
#include <set>

namespace korvanth::skills {

CompositeProvider::CompositeProvider(std::vector<std::shared_ptr<Provider>> providers)
    : providers_(std::move(providers)) {}

// The result points into providers_, which owns the provider and does not change after
// construction, so it stays valid as long as the composite.
const Provider* CompositeProvider::Owner(std::string_view name) const {
  for (const auto& p : providers_) {
    if (!p) continue;
    auto got = p->Get(name);
    // An error of any kind counts as "not here", just like a null skill, so a failing provider
    // does not hide the later ones.
    if (got && *got) return p.get();
  }
  return nullptr;
}

// Repeats the search of Owner instead of calling it, so the skill returned is the one that was
// tested, without a second lookup.
Result<SkillPtr> CompositeProvider::Get(std::string_view name) const {
  for (const auto& p : providers_) {
    if (!p) continue;
    auto got = p->Get(name);
    if (got && *got) return *got;
  }
  return Fail(ErrSkillNotFound(name));
}

std::vector<SkillPtr> CompositeProvider::List() const {
  std::vector<SkillPtr> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : providers_) {
    if (!p) continue;
    for (SkillPtr& skill : p->List()) {
      // The null test must come first, since the name is read next. Lists of a, b and b, c give a,
      // b, c with the first provider's b.
      if (!skill || !seen.insert(skill->name).second) continue;
      out.push_back(std::move(skill));
    }
  }
  return out;
}

Result<std::vector<DirEntry>> CompositeProvider::ListFiles(std::string_view name,
                                                           std::string_view path) const {
  const Provider* p = Owner(name);
  if (p == nullptr) return Fail(ErrSkillNotFound(name));
  return p->ListFiles(name, path);
}

Result<std::vector<Resource>> CompositeProvider::ListResources(std::string_view name) const {
  const Provider* p = Owner(name);
  if (p == nullptr) return Fail(ErrSkillNotFound(name));
  return p->ListResources(name);
}

Result<std::string> CompositeProvider::LoadResource(std::string_view name,
                                                    std::string_view path) const {
  const Provider* p = Owner(name);
  if (p == nullptr) return Fail(ErrSkillNotFound(name));
  return p->LoadResource(name, path);
}

Result<std::string> CompositeProvider::ReadFile(std::string_view name,
                                                std::string_view path) const {
  const Provider* p = Owner(name);
  if (p == nullptr) return Fail(ErrSkillNotFound(name));
  return p->ReadFile(name, path);
}

Registry::Registry(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

// The skills are handed out as shared pointers, so they stay usable after the lock is released and
// even after Refresh or Delete drops them.
std::vector<SkillPtr> Registry::List() const {
  std::shared_lock lock(mu_);
  return provider_ ? provider_->List() : std::vector<SkillPtr>{};
}

Result<SkillPtr> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(ErrSkillNotFound(name));
  return provider_->Get(name);
}

Result<std::string> Registry::LoadResource(std::string_view name, std::string_view path) const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(ErrSkillNotFound(name));
  return provider_->LoadResource(name, path);
}

Result<std::vector<Resource>> Registry::ListResources(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(ErrSkillNotFound(name));
  return provider_->ListResources(name);
}

Result<std::vector<DirEntry>> Registry::ListFiles(std::string_view name,
                                                  std::string_view path) const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(ErrSkillNotFound(name));
  return provider_->ListFiles(name, path);
}

Result<std::string> Registry::ReadFile(std::string_view name, std::string_view path) const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(ErrSkillNotFound(name));
  return provider_->ReadFile(name, path);
}

// The exclusive lock is held for the whole load, so readers wait until the disk has been read.
Status Registry::Refresh() {
  std::unique_lock lock(mu_);
  // The cast also gives null for a null provider, so that case leaves by the same exit.
  auto* loader = dynamic_cast<Loader*>(provider_.get());
  if (loader == nullptr) return {};
  auto fresh = NewLoaderWithOptions(loader->SkillsPaths(), loader->Options());
  KV_RETURN_IF_ERROR(fresh->Load());
  // Reached only after a full load. `loader` may dangle from here on, and code that kept its own
  // pointer to the old loader goes on seeing the old skills.
  provider_ = std::move(fresh);
  return {};
}

std::vector<std::string> Registry::Locations() const {
  std::shared_lock lock(mu_);
  auto* loader = dynamic_cast<const Loader*>(provider_.get());
  return loader ? loader->SkillsPaths() : std::vector<std::string>{};
}

Status Registry::Delete(std::string_view name) {
  // Exclusive, because a successful delete changes the map that readers walk.
  std::unique_lock lock(mu_);
  auto* loader = dynamic_cast<Loader*>(provider_.get());
  if (loader == nullptr) return Fail(ErrSkillNotFound(name));
  return loader->Delete(name);
}

}  // namespace korvanth::skills
