/*
 * Tests the tracer from building span fields to delivering closed spans. A test installs a tracer,
 * opens spans through the free functions, closes them by end() or by dropping the handle, and then
 * inspects what take_events() or a sink received. The installed tracer is shared state that other
 * threads see too, so the fixture clears it around each of its tests. The two SpanFields tests
 * need no tracer and use the plain TEST macro.
 */
#include "ostrel/tracer/span.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "ostrel/ir/graph.h"

namespace ostrel::tracer {
namespace {

std::vector<std::string> keys(const SpanFields& fields) {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields.entries()) out.push_back(key);
  return out;
}

class TracerTest : public ::testing::Test {
 protected:
  // Cleared on both sides, so a test starts with no tracer and leaves none installed for the next
  // one.
  void SetUp() override { install_tracer(nullptr); }
  void TearDown() override { install_tracer(nullptr); }
};

TEST(SpanFieldsTest, KeepsInsertionOrderAndReplacesInPlace) {
  auto fields = SpanFields()
                    .with_u64("nodes", 3)
                    .with_string("path", "m.onnx")
                    .with_bool("textproto", false)
                    .with_i64("delta", -2)
                    .with_u64("nodes", 7);
  // Five calls give four keys: the second "nodes" changes 3 to 7 but stays in first position.
  EXPECT_EQ(keys(fields), (std::vector<std::string>{"nodes", "path", "textproto", "delta"}));
  EXPECT_EQ(std::get<uint64_t>(*fields.get("nodes")), 7u);
  EXPECT_EQ(std::get<int64_t>(*fields.get("delta")), -2);
  EXPECT_EQ(fields.get("missing"), nullptr);
}

TEST(SpanFieldsTest, NonFiniteFloatsBecomeNull) {
  auto fields = SpanFields()
                    .with_f64("nan", std::nan(""))
                    .with_f64("inf", std::numeric_limits<double>::infinity())
                    .with_f64("ok", 1.5);
  // The key is kept with a null value, not dropped; get() returns nullptr only for a key that was
  // not added, as "missing" shows above.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*fields.get("nan")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*fields.get("inf")));
  EXPECT_EQ(std::get<double>(*fields.get("ok")), 1.5);
}

TEST_F(TracerTest, NothingIsOpenedWithoutAnEnabledTracer) {
  EXPECT_EQ(installed_tracer(), nullptr);
  EXPECT_FALSE(start_trace_span("load.parse_model", "load").active());
  EXPECT_FALSE(trace_span_if_enabled_b("session.x", "session").has_value());
  node_span_fields(1, "n", "d", std::nullopt);  // no open span: no effect, no fault

  auto tracer = std::make_shared<Tracer>(/*enabled=*/false);
  install_tracer(tracer);
  // An installed but disabled tracer acts like none at all, and passing it directly, as on the
  // next line, opens no span either.
  EXPECT_FALSE(start_trace_span("load.parse_model", "load").active());
  EXPECT_FALSE(record_trace_span(tracer, "x", "op", std::nullopt).has_value());
  EXPECT_TRUE(tracer->take_events().empty());
}

TEST_F(TracerTest, ClosedSpanCarriesRecordedFieldsThenSource) {
  auto tracer = std::make_shared<Tracer>();
  install_tracer(tracer);
  // The expected source is the line of the start_trace_span call, so that call must stay directly
  // below this one; a line put between them breaks the check on "source".
  int line = __LINE__ + 1;
  auto span = start_trace_span("load.parse_model", "load");
  ASSERT_TRUE(span.active());
  span.record(SpanFields().with_u64("stale", 1));
  span.record(SpanFields().with_u64("bytes", 42));  // replaces, not merges
  span.end();
  span.end();  // a second close does nothing

  auto events = tracer->take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.name, "load.parse_model");
  EXPECT_EQ(e.target, "load");
  // "stale" went with the first record; "source" is added after the recorded fields.
  EXPECT_EQ(keys(e.fields), (std::vector<std::string>{"bytes", "source"}));
  EXPECT_EQ(std::get<uint64_t>(*e.fields.get("bytes")), 42u);
  EXPECT_EQ(std::get<std::string>(*e.fields.get("source")),
            "src/ostrel/tracer/span_test.cc:" + std::to_string(line));
  EXPECT_GT(e.thread_id, 0u);
}

TEST_F(TracerTest, DroppedHandleClosesAndDisabledTracerDropsTheEvent) {
  auto tracer = std::make_shared<Tracer>();
  install_tracer(tracer);
  { auto span = start_trace_span("a", "session"); }
  // Taking the events also empties the tracer; otherwise "a" would still be there at the last
  // check.
  EXPECT_EQ(tracer->take_events().size(), 1u);

  auto span = start_trace_span("b", "session");
  tracer->set_enabled(false);  // disabled before the close: nothing is emitted
  span.end();
  EXPECT_TRUE(tracer->take_events().empty());
}

TEST_F(TracerTest, NodeFieldsGoToTheInnermostOpenSpan) {
  auto tracer = std::make_shared<Tracer>();
  install_tracer(tracer);
  auto outer = record_trace_span(tracer, "outer", "session", std::nullopt);
  {
    // With nullopt as the source, the closed span has no "source" key, which is why the key lists
    // below lack it.
    auto inner = record_trace_span_b(tracer, std::string("Relu"), "op", std::nullopt);
    inner->record(SpanFields().with_u64("pre", 1));
    ir::Node node;
    node.id = ir::NodeId{5};
    node.name = "relu_1";
    node.device = ir::DeviceId{ir::DeviceType::Cpu, 0};
    // Node fields are appended to those already recorded, so "pre" survives, unlike with a second
    // record().
    node_span_fields(node);
  }
  // The inner span closed with its scope, so these fields land on "outer". The empty name and
  // absent device add no keys.
  node_span_fields(6, "", "com.microsoft", std::nullopt);
  outer->end();

  auto events = tracer->take_events();
  ASSERT_EQ(events.size(), 2u);
  // Events come in closing order, so the inner span is first.
  EXPECT_EQ(events[0].name, "Relu");
  EXPECT_EQ(keys(events[0].fields), (std::vector<std::string>{"pre", "node_id", "node", "device"}));
  EXPECT_EQ(std::get<std::string>(*events[0].fields.get("device")), "cpu");
  EXPECT_EQ(events[1].name, "outer");
  EXPECT_EQ(keys(events[1].fields), (std::vector<std::string>{"node_id", "domain"}));
  EXPECT_EQ(std::get<uint64_t>(*events[1].fields.get("node_id")), 6u);
}

TEST_F(TracerTest, IfEnabledSpansShareOneFixedSource) {
  auto tracer = std::make_shared<Tracer>();
  install_tracer(tracer);
  // The returned handle is a discarded temporary, so the span closes at the end of this statement.
  trace_span_if_enabled_b("x", "session");
  trace_span_if_enabled_b("y", "session");
  auto events = tracer->take_events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_NE(events[0].fields.get("source"), nullptr);
  // The two calls sit on different lines yet report the same source, so it does not come from the
  // call site.
  EXPECT_EQ(std::get<std::string>(*events[0].fields.get("source")),
            std::get<std::string>(*events[1].fields.get("source")));
}

TEST_F(TracerTest, SinkReceivesSpansFromOtherThreads) {
  std::vector<std::string> names;
  std::mutex mu;
  // The sink captures the locals by reference and runs for a span closed on the worker, hence the
  // lock around the shared vector.
  auto tracer = std::make_shared<Tracer>([&](SpanEvent e) {
    std::lock_guard<std::mutex> lock(mu);
    names.push_back(e.name);
  });
  install_tracer(tracer);
  auto context = TracerContext::create();
  EXPECT_TRUE(context->enabled());
  std::thread worker([] { start_trace_span("worker", "session").end(); });
  // Joining first lets the check below read the names without the lock.
  worker.join();
  EXPECT_EQ(names, std::vector<std::string>{"worker"});
  install_tracer(nullptr);
  EXPECT_TRUE(context->enabled());  // the context keeps the tracer it was made with
  EXPECT_FALSE(TracerContext::create()->enabled());
}

}  // namespace
}  // namespace ostrel::tracer
