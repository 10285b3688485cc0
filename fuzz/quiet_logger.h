// A logger for the fuzz targets whose code under test logs.

#pragma once

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "util/logging/logger.h"

namespace korvanth::fuzz {

// Drops every record: the code under test logs, and the fuzzer's output is
// for its own findings.
class QuietLogger final : public util::logging::Logger {
 public:
  void Log(util::logging::Level, std::span<const util::logging::LogValue>,
           const std::source_location&) override {}
  void Logf(util::logging::Level, std::string_view, const std::source_location&) override {}
  void Logw(util::logging::Level, std::string_view, std::span<const util::logging::LogValue>,
            const std::source_location&) override {}
  std::shared_ptr<Logger> Named(std::string_view) override { return Self(); }
  std::shared_ptr<Logger> WithPairs(std::span<const util::logging::LogValue>) override {
    return Self();
  }
  static std::shared_ptr<Logger> Self() {
    static const std::shared_ptr<Logger> self = std::make_shared<QuietLogger>();
    return self;
  }
};

}  // namespace korvanth::fuzz
