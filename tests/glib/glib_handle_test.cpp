#include "glib/glib_handle.h"

#include <gtest/gtest.h>

#include <utility>

namespace hearthkin {
namespace {

// Bytes whose release is counted, to see exactly when a handle gives them back.
GBytes* counted_bytes(int& released) {
  static const char kData[] = "x";
  return g_bytes_new_with_free_func(
      kData, 1, [](gpointer count) { ++*static_cast<int*>(count); }, &released);
}

TEST(GlibHandle, ReleasesOnceWhenTheLastOwnerGoes) {
  int released = 0;
  {
    GBytesHandle first(counted_bytes(released));
    GBytesHandle second = std::move(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);

  GBytesHandle reset(counted_bytes(released));
  reset.reset();
  EXPECT_EQ(released, 2);
}

TEST(GlibHandle, AnObjectIsFinalisedWithItsHandleAndKeptByARef) {
  GObject* watched = nullptr;
  {
    GObjectHandle<GObject> owner(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    watched = owner.get();
    g_object_add_weak_pointer(watched, reinterpret_cast<gpointer*>(&watched));
    GObjectHandle<GObject> shared = ref_object(owner.get());
    owner.reset();
    EXPECT_NE(watched, nullptr) << "the second reference keeps the object";
  }
  EXPECT_EQ(watched, nullptr);
  EXPECT_EQ(ref_object<GObject>(nullptr), nullptr);
}

gboolean failing_call(const char* text, GError** error) {
  g_set_error_literal(error, g_quark_from_static_string("hearthkin-test"), 7, text);
  return FALSE;
}

TEST(GlibHandle, AnOutParameterHandsTheErrorToTheHandle) {
  GErrorHandle error;
  EXPECT_FALSE(failing_call("first", out_param(error)));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "first");
  EXPECT_EQ(error->code, 7);
  // A second call needs an empty slot (GLib refuses to overwrite an error); the handle gives
  // its error back and takes the new one.
  EXPECT_FALSE(failing_call("second", out_param(error)));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "second");

  GStringHandle text;
  auto fill = [](gchar** slot) { *slot = g_strdup("filled"); };
  fill(out_param(text));
  EXPECT_STREQ(text.get(), "filled");
}

}  // namespace
}  // namespace hearthkin
