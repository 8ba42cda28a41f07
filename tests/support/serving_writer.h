// The writer thread with its deletion worker beside it, as serve starts them.
#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "deletion/purge/purge.h"
#include "support/events.h"
#include "writer/writer.h"

namespace kavro::test {

// Starts the store's writer, with the purge worker, on `join`; the handle that
// sends to it.
inline Writer start_serving_writer(const std::shared_ptr<Store>& store, WriterJoin& join) {
  auto [writer, requests] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = std::move(requests);
  ctx.purge = must(Purge::create(*store, store, true));
  EXPECT_TRUE(Writer::start(std::move(ctx), join));
  return std::move(writer);
}

}  // namespace kavro::test
