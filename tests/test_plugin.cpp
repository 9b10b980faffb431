/* The built plug-in as GStreamer and a user see it: loaded from the build
 * tree through the registry, inspected like gst-inspect-1.0 does, and its
 * exported symbols. */
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

/* features in the order the registry announced them while loading */
std::vector<std::string> g_added;
// Path that main sets before gst_init and that Inspect::inspect extends with a suffix; main needs
// it again to delete both files.
std::string g_registry_file;

// Signal handler that main connects only around the scan of the build tree, so the list holds that
// scan's features and stays fixed once the tests run.
void
on_feature_added (GstRegistry *, GstPluginFeature * feature, gpointer)
{
  // The name is copied into a std::string, so the list does not depend on the feature object
  // living on.
  g_added.push_back (GST_OBJECT_NAME (feature));
}

GstPlugin *
find_plugin ()
{
  return gst_registry_find_plugin (gst_registry_get (), "quorvel");
}

// Relies on main having scanned the build tree already; the test itself loads nothing.
TEST (Plugin, LoadsFromTheBuildTreeWithItsMetadata)
{
  GstPlugin *plugin = find_plugin ();
  ASSERT_NE (plugin, nullptr) << "plug-in not found in " QUORVEL_PLUGIN_DIR;

  // Holds because the scan in main opened the library in this process; an entry merely read from a
  // registry cache would not count as loaded.
  EXPECT_TRUE (gst_plugin_is_loaded (plugin));
  EXPECT_STREQ (gst_plugin_get_filename (plugin), QUORVEL_PLUGIN_FILE);
  EXPECT_STREQ (gst_plugin_get_description (plugin),
      "synchronous serial port I/O");
  EXPECT_STREQ (gst_plugin_get_version (plugin), "0.10.0.1");
  EXPECT_STREQ (gst_plugin_get_license (plugin), "LGPL");
  EXPECT_STREQ (gst_plugin_get_source (plugin), "gst-plugins-quorvel");
  EXPECT_STREQ (gst_plugin_get_package (plugin),
      "GStreamer Audio Quorvel Plugin");
  // Only the scheme is compared, so the address can change without touching this test.
  EXPECT_TRUE (g_str_has_prefix (gst_plugin_get_origin (plugin), "https://"))
      << gst_plugin_get_origin (plugin);
  // The registry lookup hands out a reference of its own, which is given back here.
  gst_object_unref (plugin);
}

/* the elements keep rank NONE; the device provider ranks so that device
 * monitors take it */
TEST (Plugin, RegistersSourceSinkWithRankNoneThenTheDeviceProvider)
{
  // The whole vector is compared, order and length included: a fourth feature, a repeated one or a
  // swapped registration fails here.
  EXPECT_EQ (g_added, (std::vector<std::string> {"quorvelsrc", "quorvelsink",
          "quorveldeviceprovider"}));

  // Asks the registry itself, independently of the signal. Its list order is not what is tested
  // here, hence the sort before the names are compared.
  GList *features = gst_registry_get_feature_list_by_plugin (gst_registry_get (),
      "quorvel");
  std::vector<std::string> names;
  for (GList * l = features; l; l = l->next) {
    GstPluginFeature *f = GST_PLUGIN_FEATURE (l->data);
    names.push_back (GST_OBJECT_NAME (f));
    // The provider is picked out first, since it alone has a rank other than NONE; whatever
    // remains must be an element factory.
    if (GST_IS_DEVICE_PROVIDER_FACTORY (f)) {
      EXPECT_EQ (gst_plugin_feature_get_rank (f), (guint) GST_RANK_PRIMARY);
    } else {
      EXPECT_TRUE (GST_IS_ELEMENT_FACTORY (f)) << GST_OBJECT_NAME (f);
      EXPECT_EQ (gst_plugin_feature_get_rank (f), (guint) GST_RANK_NONE);
    }
  }
  // Frees the list and drops the references on its features. The names survive because they were
  // copied into strings.
  gst_plugin_feature_list_free (features);
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, (std::vector<std::string> {"quorveldeviceprovider",
          "quorvelsink", "quorvelsrc"}));
}

// What one element must show. The name serves three times: to look up the factory, as a row of
// expected values and as the suffix of the test's name.
struct FactoryCase {
  const char *name;
  const char *type_name;
  const char *longname;
  const char *klass;
  const char *description;
  const char *pad;
  GstPadDirection direction;
};

class Factory : public ::testing::TestWithParam<FactoryCase> {
};

// Runs once per FactoryCase: first the static details, which need no instance, then an element
// made from the factory to check its type.
TEST_P (Factory, ShowsItsDetailsAndOnePadTemplate)
{
  const FactoryCase & c = GetParam ();
  GstElementFactory *f = gst_element_factory_find (c.name);
  ASSERT_NE (f, nullptr);

  EXPECT_STREQ (gst_element_factory_get_metadata (f,
          GST_ELEMENT_METADATA_LONGNAME), c.longname);
  EXPECT_STREQ (gst_element_factory_get_metadata (f,
          GST_ELEMENT_METADATA_KLASS), c.klass);
  EXPECT_STREQ (gst_element_factory_get_metadata (f,
          GST_ELEMENT_METADATA_DESCRIPTION), c.description);
  // The author text must contain the plug-in's own origin string, so the two have to be changed
  // together.
  const gchar *author = gst_element_factory_get_metadata (f,
      GST_ELEMENT_METADATA_AUTHOR);
  ASSERT_NE (author, nullptr);
  EXPECT_NE (strstr (author, gst_plugin_get_origin (find_plugin ())), nullptr)
      << author;

  // An assertion rather than an expectation, because the first list node is dereferenced right
  // after.
  ASSERT_EQ (gst_element_factory_get_num_pad_templates (f), 1u);
  // The list belongs to the factory and is not freed here.
  const GList *templates = gst_element_factory_get_static_pad_templates (f);
  auto *t = static_cast<GstStaticPadTemplate *> (templates->data);
  EXPECT_STREQ (t->name_template, c.pad);
  EXPECT_EQ (t->direction, c.direction);
  EXPECT_EQ (t->presence, GST_PAD_ALWAYS);
  // Turns the template's caps string into a GstCaps and returns a reference, dropped after the
  // check.
  GstCaps *caps = gst_static_caps_get (&t->static_caps);
  EXPECT_TRUE (gst_caps_is_any (caps));
  gst_caps_unref (caps);

  // With no name given GStreamer makes one up. The new element has a floating reference and no
  // parent, so the single unref below destroys it.
  GstElement *e = gst_element_factory_create (f, nullptr);
  ASSERT_NE (e, nullptr);
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (e), c.type_name);
  gst_object_unref (e);
  gst_object_unref (f);
}

INSTANTIATE_TEST_SUITE_P (Elements, Factory, ::testing::Values (
        FactoryCase {"quorvelsrc", "GstQuorvelSrc", "Quorvel Source",
            "Source/Quorvel", "Read data from a synchronous serial port",
            "src", GST_PAD_SRC},
        FactoryCase {"quorvelsink", "GstQuorvelSink", "Quorvel Sink",
            "Sink/Quorvel", "Write stream to a quorvel", "sink",
            GST_PAD_SINK}),
    [](const ::testing::TestParamInfo<FactoryCase> & i) {
      // Names the runs after the element instead of an index. Googletest accepts only letters,
      // digits and underscores here, which both names satisfy.
      return std::string (i.param.name);
    });

/* the element's own properties, as gst-inspect lists them */
std::vector<GParamSpec *>
own_properties (GObject * obj)
{
  guint n = 0;
  // Returns the inherited properties too, such as GstObject's name; the loop keeps those whose
  // owner is the element's exact type.
  GParamSpec **all = g_object_class_list_properties (G_OBJECT_GET_CLASS (obj),
      &n);
  std::vector<GParamSpec *> out;
  for (guint i = 0; i < n; i++)
    if (all[i]->owner_type == G_OBJECT_TYPE (obj))
      out.push_back (all[i]);
  // Only the array is ours. The specs belong to the class, so callers keep the element alive for
  // as long as they use the returned pointers.
  g_free (all);
  return out;
}

// Shared by the source and sink tests. It returns void because ASSERT macros need that; a failed
// one leaves only this helper, and the calling test goes on.
void
expect_string_property (GParamSpec * p, const char *nick, const char *blurb,
    const char *def)
{
  ASSERT_TRUE (G_IS_PARAM_SPEC_STRING (p)) << p->name;
  EXPECT_STREQ (g_param_spec_get_nick (p), nick);
  EXPECT_STREQ (g_param_spec_get_blurb (p), blurb);
  EXPECT_STREQ (G_PARAM_SPEC_STRING (p)->default_value, def);
  // The mask picks four flag bits and wants exactly readable and writable: a construct property
  // fails, while other flags, such as static strings, are ignored.
  EXPECT_EQ (p->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
          G_PARAM_CONSTRUCT_ONLY), G_PARAM_READWRITE) << p->name;
}

TEST (Plugin, SourcePropertiesAsAUserReadsThem)
{
  GstElement *e = gst_element_factory_make ("quorvelsrc", nullptr);
  ASSERT_NE (e, nullptr);
  auto props = own_properties (G_OBJECT (e));
  // Stops the test before props[0] to props[4] are used. The indexes rely on GObject listing a
  // class's properties by their ID, so renumbering them in the element breaks the checks below.
  ASSERT_EQ (props.size (), 5u);
  EXPECT_STREQ (props[0]->name, "device");
  EXPECT_STREQ (props[1]->name, "inputtype");
  EXPECT_STREQ (props[2]->name, "rate");
  EXPECT_STREQ (props[3]->name, "provide-clock");
  EXPECT_STREQ (props[4]->name, "slave-method");

  expect_string_property (props[0], "Device", "quorvel device",
      "/dev/quorvel1");
  expect_string_property (props[1], "Input Type",
      "Select microphone ('mic') or line-in ('line') input.", "line");

  ASSERT_TRUE (G_IS_PARAM_SPEC_INT (props[2]));
  GParamSpecInt *rate = G_PARAM_SPEC_INT (props[2]);
  EXPECT_STREQ (g_param_spec_get_nick (props[2]), "Rate");
  /* the three rates, where gst-inspect-1.0 shows a range */
  EXPECT_STREQ (g_param_spec_get_blurb (props[2]), "Sample rate in Hz: "
      "8000, 16000 or 32000 (the port has no other; other values are "
      "ignored)");
  // An integer spec can express only a range, so 11025 lies within these bounds; the blurb has to
  // name the rates that count.
  EXPECT_EQ (rate->minimum, 8000);
  EXPECT_EQ (rate->maximum, 32000);
  EXPECT_EQ (rate->default_value, 8000);
  EXPECT_EQ (props[2]->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
          G_PARAM_CONSTRUCT_ONLY), G_PARAM_READWRITE);

  /* GStreamer's audio sources' two, named and valued as theirs: what an
   * application sets on one it can set on the other */
  ASSERT_TRUE (G_IS_PARAM_SPEC_BOOLEAN (props[3]));
  EXPECT_STREQ (g_param_spec_get_nick (props[3]), "Provide Clock");
  EXPECT_STREQ (g_param_spec_get_blurb (props[3]),
      "Provide a clock to be used as the global pipeline clock");
  EXPECT_TRUE (G_PARAM_SPEC_BOOLEAN (props[3])->default_value);
  ASSERT_TRUE (G_IS_PARAM_SPEC_ENUM (props[4]));
  EXPECT_STREQ (g_param_spec_get_nick (props[4]), "Slave Method");
  EXPECT_STREQ (g_param_spec_get_blurb (props[4]),
      "Algorithm used to match the rate of the masterclock");
  // Our enum class is reached through the param spec and needs no reference; GStreamer's is
  // referenced explicitly and released after the loop.
  GEnumClass *ours = G_PARAM_SPEC_ENUM (props[4])->enum_class;
  GEnumClass *theirs = G_ENUM_CLASS (g_type_class_ref
      (GST_TYPE_AUDIO_BASE_SRC_SLAVE_METHOD));
  std::vector<std::string> nicks;
  for (guint i = 0; i < ours->n_values; i++) {
    const GEnumValue *v = &ours->values[i];
    // Matched by nick, then compared by number. The numbers need not be consecutive: GStreamer's
    // has skew at 2, which is absent here, so none must be 3 and not 2.
    const GEnumValue *t = g_enum_get_value_by_nick (theirs, v->value_nick);
    nicks.push_back (v->value_nick);
    ASSERT_NE (t, nullptr) << v->value_nick;
    EXPECT_EQ (v->value, t->value) << v->value_nick;
  }
  g_type_class_unref (theirs);
  EXPECT_EQ (nicks, (std::vector<std::string> {"resample", "re-timestamp",
              "none"}));
  // Looks the default up by nick, so the check says which method it is, not just which number.
  EXPECT_EQ (G_PARAM_SPEC_ENUM (props[4])->default_value,
      g_enum_get_value_by_nick (ours, "resample")->value);
  for (int i : {3, 4})
    EXPECT_EQ (props[i]->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
            G_PARAM_CONSTRUCT_ONLY), G_PARAM_READWRITE) << props[i]->name;

  /* what a new element holds matches what is advertised */
  gchar *device = nullptr, *input = nullptr, *method = nullptr;
  gint r = 0;
  gboolean provide = FALSE;
  // g_object_get hands out copies of the strings, freed at the end of the test.
  g_object_get (e, "device", &device, "inputtype", &input, "rate", &r,
      "provide-clock", &provide, nullptr);
  EXPECT_STREQ (device, "/dev/quorvel1");
  EXPECT_STREQ (input, "line");
  EXPECT_EQ (r, 8000);
  EXPECT_TRUE (provide);
  /* set and read by nick, as gst-launch-1.0 does */
  gst_util_set_object_arg (G_OBJECT (e), "slave-method", "re-timestamp");
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_PARAM_SPEC_VALUE_TYPE (props[4]));
  g_object_get_property (G_OBJECT (e), "slave-method", &v);
  // Gives the value's full C name, not its nick, hence the upper-case text expected below.
  method = g_enum_to_string (G_VALUE_TYPE (&v), g_value_get_enum (&v));
  EXPECT_STREQ (method, "GST_QUORVEL_SRC_SLAVE_RE_TIMESTAMP");
  g_value_unset (&v);
  g_free (method);
  g_free (device);
  g_free (input);
  gst_object_unref (e);
}

TEST (Plugin, SinkPropertiesAsAUserReadsThem)
{
  GstElement *e = gst_element_factory_make ("quorvelsink", nullptr);
  ASSERT_NE (e, nullptr);
  auto props = own_properties (G_OBJECT (e));
  // The sink has just the first two of the source's properties, with the same texts and defaults;
  // a rate or clock property added to it fails here.
  ASSERT_EQ (props.size (), 2u);
  EXPECT_STREQ (props[0]->name, "device");
  EXPECT_STREQ (props[1]->name, "inputtype");
  expect_string_property (props[0], "Device", "quorvel device",
      "/dev/quorvel1");
  expect_string_property (props[1], "Input Type",
      "Select microphone ('mic') or line-in ('line') input.", "line");
  gst_object_unref (e);
}

// Lists the library's dynamic symbols with nm and keeps each line's last word. A helper function
// that loses its hidden visibility shows up as an extra name.
TEST (Plugin, ExportsOnlyTheDescriptor)
{
  /* the target's nm in a cross build */
  const char *nm = g_getenv ("QUORVEL_NM");
  // An unset or empty QUORVEL_NM falls back to the host's nm. The options leave out symbols that
  // the plug-in merely imports.
  testutil::CommandResult o = testutil::run_command ({nm && *nm ? nm : "nm",
          "-D", "--defined-only", QUORVEL_PLUGIN_FILE}, {});
  ASSERT_TRUE (o.finished) << "nm did not finish";
  ASSERT_EQ (o.status, 0) << o.text;
  std::vector<std::string> symbols;
  size_t pos = 0;
  while (pos < o.text.size ()) {
    size_t end = o.text.find ('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos)
      end = o.text.size ();
    std::string line = o.text.substr (pos, end - pos);
    pos = end + 1;
    // For "00004010 D gst_plugin_desc" the last space is the one after D, which leaves
    // "gst_plugin_desc". A line without a space is taken whole.
    size_t sp = line.find_last_of (' ');
    if (!line.empty ())
      symbols.push_back (sp == std::string::npos ? line : line.substr (sp + 1));
  }
  EXPECT_EQ (symbols, std::vector<std::string> {"gst_plugin_desc"}) << o.text;
}

// Runs the real gst-inspect-1.0 as a separate process and searches its printed text, where the
// tests above ask the API in this process.
class Inspect : public ::testing::Test {
protected:
  // A skip here keeps the test body from running at all, so inspect is not called in builds whose
  // plug-in the tool can't load.
  void SetUp () override
  {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP () << "gst-inspect-1.0 is not instrumented and cannot load "
        "the sanitizer build of the plug-in; covered by the plain build";
#endif
    // g_strcmp0 accepts NULL, so an unset variable simply means no cross build.
    if (g_strcmp0 (g_getenv ("QUORVEL_CROSS_BUILD"), "1") == 0)
      GTEST_SKIP () << "cross build: the host's gst-inspect-1.0 cannot load "
          "the target's plug-in; covered by the host builds";
  }

  testutil::CommandResult inspect (const char *what)
  {
    // A file beside this process's registry, so that the child neither reads nor overwrites the
    // one in use here. Main deletes it by the same suffix.
    std::string registry = g_registry_file + ".inspect";
    // The environment points the tool at the build tree and empties the system path, so an
    // installed copy of the plug-in can't be inspected by mistake. The pager is cat so that
    // nothing waits for a key.
    return testutil::run_command ({"gst-inspect-1.0", what}, {
          "GST_PLUGIN_PATH_1_0=" QUORVEL_PLUGIN_DIR,
          "GST_PLUGIN_PATH=" QUORVEL_PLUGIN_DIR,
          "GST_PLUGIN_SYSTEM_PATH_1_0=",
          "GST_PLUGIN_SYSTEM_PATH=",
          "GST_REGISTRY_1_0=" + registry,
          "GST_REGISTRY_FORK=yes",
          "PAGER=cat",
          "GST_PAGER=cat"});
  }

  /* a "Label    value" line as gst-inspect-1.0 prints its details */
  static void expect_field (const std::string & text, const char *label,
      const char *value)
  {
    bool found = false;
    size_t pos = 0;
    while (!found && pos < text.size ()) {
      size_t end = text.find ('\n', pos);
      if (end == std::string::npos)
        end = text.size ();
      // g_strstrip works in place and returns the pointer it was given, so the result can be freed
      // as the copy itself.
      gchar *line = g_strstrip (g_strndup (text.c_str () + pos, end - pos));
      pos = end + 1;
      if (g_str_has_prefix (line, label)) {
        gchar *rest = g_strstrip (g_strdup (line + strlen (label)));
        found = strcmp (rest, value) == 0;
        g_free (rest);
      }
      g_free (line);
    }
    EXPECT_TRUE (found) << "no line \"" << label << " " << value
        << "\" in:\n" << text;
  }

  // Looser than expect_field: the text may stand anywhere in the output, for lines that are not a
  // plain label and value.
  static void expect_has (const std::string & text, const char *what)
  {
    EXPECT_NE (text.find (what), std::string::npos)
        << "missing \"" << what << "\" in:\n" << text;
  }
};

TEST_F (Inspect, ShowsThePlugin)
{
  testutil::CommandResult o = inspect ("quorvel");
  // Checked before the status, which tells something only about a process that ended.
  ASSERT_TRUE (o.finished) << "gst-inspect-1.0 did not finish";
  ASSERT_EQ (o.status, 0) << o.text;
  expect_field (o.text, "Name", "quorvel");
  expect_field (o.text, "Description", "synchronous serial port I/O");
  expect_field (o.text, "Filename", QUORVEL_PLUGIN_FILE);
  expect_field (o.text, "Version", "0.10.0.1");
  expect_field (o.text, "License", "LGPL");
  expect_field (o.text, "Source module", "gst-plugins-quorvel");
  expect_field (o.text, "Binary package", "GStreamer Audio Quorvel Plugin");
  for (const char *s : {"quorvelsrc: Quorvel Source",
          "quorvelsink: Quorvel Sink",
          "quorveldeviceprovider: Quorvel Device Provider", "3 features",
          "+-- 1 device providers"})
    expect_has (o.text, s);
}

TEST_F (Inspect, ShowsTheSource)
{
  testutil::CommandResult o = inspect ("quorvelsrc");
  ASSERT_TRUE (o.finished) << "gst-inspect-1.0 did not finish";
  ASSERT_EQ (o.status, 0) << o.text;
  expect_field (o.text, "Long-name", "Quorvel Source");
  expect_field (o.text, "Klass", "Source/Quorvel");
  expect_field (o.text, "Description",
      "Read data from a synchronous serial port");
  // An empty value asks for a line that holds the label and nothing else, as this heading and the
  // ANY below it do.
  expect_field (o.text, "Capabilities:", "");
  expect_field (o.text, "ANY", "");
  for (const char *s : {"SRC template: 'src'",
          "Availability: Always", "device", "quorvel device",
          "Default: \"/dev/quorvel1\"", "inputtype",
          "Select microphone ('mic') or line-in ('line') input.",
          "Default: \"line\"", "rate", "Sample rate in Hz: 8000, 16000 or 32000",
          "Range: 8000 - 32000 Default: 8000", "provide-clock",
          "Provide a clock to be used as the global pipeline clock",
          "slave-method", "Enum \"GstQuorvelSrcSlaveMethod\" Default: 0, "
          "\"resample\"", "(1): re-timestamp", "(3): none"})
    expect_has (o.text, s);
}

}  // namespace

// The order matters: the environment is set before gst_init reads it, the handler is connected
// before the scan it watches, and the tests run once the scan is over.
int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);

  /* a registry of our own, built afresh, so that every run really loads the
   * plug-in and the order of its features can be watched */
  gchar *dir = g_dir_make_tmp ("quorvel-plugin-XXXXXX", nullptr);
  g_registry_file = std::string (dir) + "/registry.bin";
  g_setenv ("GST_REGISTRY_1_0", g_registry_file.c_str (), TRUE);
  // Empty paths leave gst_init nothing to find by itself, so the plug-in is first met in the
  // explicit scan below, with the handler in place.
  g_setenv ("GST_PLUGIN_PATH_1_0", "", TRUE);
  g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
  // Keeps the scan in this process; a forked scanner would load the plug-in elsewhere, and the
  // load test needs it loaded here.
  g_setenv ("GST_REGISTRY_FORK", "no", TRUE);
  gst_init (&argc, &argv);

  GstRegistry *registry = gst_registry_get ();
  gulong id = g_signal_connect (registry, "feature-added",
      G_CALLBACK (on_feature_added), nullptr);
  gst_registry_scan_path (registry, QUORVEL_PLUGIN_DIR);
  g_signal_handler_disconnect (registry, id);

  int ret = RUN_ALL_TESTS ();

  unlink (g_registry_file.c_str ());
  // Exists only if an Inspect test ran the tool; otherwise unlink fails without effect. Both files
  // must go first, as g_rmdir removes only an empty directory.
  unlink ((g_registry_file + ".inspect").c_str ());
  g_rmdir (dir);
  g_free (dir);
  // Comes after the last use of GStreamer, which can't be used again in this process; the test
  // result was saved before.
  gst_deinit ();
  return ret;
}
