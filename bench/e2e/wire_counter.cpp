/*
 * Hooks into GStreamer's tracing so that buffer pushes in this process pass through two callbacks,
 * which add up the sizes of those leaving a network source.
 */
#include "wire_counter.hpp"

#include <gst/gst.h>

#include <atomic>
#include <cstring>

namespace tovanel::bench {

namespace {

// Relaxed access is enough for a total that orders no other data.
std::atomic<std::uint64_t> received{0};

// Judges by the factory name of the element that owns the pad, so a packet is not counted again as
// later elements push it on.
bool from_network_source(GstPad* pad) {
  GstObject* parent = GST_OBJECT_PARENT(pad);
  if (parent == nullptr || !GST_IS_ELEMENT(parent)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(parent));
  if (factory == nullptr) return false;
  const char* name = GST_OBJECT_NAME(factory);
  return std::strcmp(name, "nicesrc") == 0 || std::strcmp(name, "udpsrc") == 0;
}

void buffer_pushed(GstTracer*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
  if (from_network_source(pad)) received.fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
}

// Lists fire a hook of their own; without this one their bytes would be missed.
void list_pushed(GstTracer*, GstClockTime, GstPad* pad, GstBufferList* list) {
  if (from_network_source(pad))
    received.fetch_add(gst_buffer_list_calculate_size(list), std::memory_order_relaxed);
}

// GStreamer's tracers are abstract: hooks are registered on an instance of a subclass.
GType counting_tracer_type() {
  // A type name can be registered only once, which the static ensures.
  static const GType type =
      g_type_register_static_simple(GST_TYPE_TRACER, "TovanelBenchWireCounter", sizeof(GstTracerClass),
                                    nullptr, sizeof(GstTracer), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

void start_counting_wire_bytes() {
  gst_init(nullptr, nullptr);
  // Kept for the life of the process; the hooks hold their own reference too.
  auto* tracer = GST_TRACER(g_object_ref_sink(g_object_new(counting_tracer_type(), nullptr)));
  // Registering again would add every size twice.
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(buffer_pushed));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(list_pushed));
}

std::uint64_t wire_bytes_received() {
  return received.load(std::memory_order_relaxed);
}

}  // namespace tovanel::bench
