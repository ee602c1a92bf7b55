/*
 * Builds a processor around a shared device; a null logger is replaced by the discard logger, so
 * later code logs without testing for null.
 */
#include "chatlane/appstate/processor.h"

#include <utility>

namespace chatlane::appstate {

Processor::Processor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log)
    : Store(std::move(store)), Log(log ? std::move(log) : waLog::DiscardLogger()) {}

std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log) {
  return std::make_shared<Processor>(std::move(store), std::move(log));
}

}  // namespace chatlane::appstate
