/* quorvelsrc as an application configures it: property rules, the clock
 * domain chosen at construction, seeking, and the type's registration. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gstquorvelsrc.h"
#include "testutil.h"

namespace {

/* ---- GLib warnings: one writer for the process, a capture while a test
 * wants one ---- */

struct GLogLine {
  std::string domain;
  // Kept as the full set of flags handed to the writer, so tests mask it with the level they
  // expect instead of comparing for equality.
  GLogLevelFlags level;
  std::string message;
};

class GLogCapture;
// Guards both the active pointer and the lines of the capture it points to, since messages can
// arrive from any thread.
std::mutex g_glog_lock;
// Null means no test is capturing and messages go on to GLib's default writer.
GLogCapture *g_glog_active = nullptr;

// One capture may be alive at a time: the constructor overwrites the active pointer without saving
// the old one, and the destructor resets it to null.
class GLogCapture {
public:
  GLogCapture ();
  ~GLogCapture ()
  {
    // The members are destroyed only after this body, so a writer on another thread either
    // finishes its push under the lock first or finds the pointer null.
    std::lock_guard<std::mutex> g (g_glog_lock);
    g_glog_active = nullptr;
  }
  std::vector<GLogLine> lines ()
  {
    // Returns a copy made under the lock, so a test can walk the result while other threads still
    // log.
    std::lock_guard<std::mutex> g (g_glog_lock);
    return lines_;
  }
  std::vector<GLogLine> lines_;
};

// Takes each structured GLib message for the active capture and swallows it, or passes it to the
// default writer when there is none.
GLogWriterOutput
glog_writer (GLogLevelFlags level, const GLogField * fields, gsize n,
    gpointer)
{
  {
    // The lock lives in its own block so that it is released before the default writer runs.
    std::lock_guard<std::mutex> g (g_glog_lock);
    if (g_glog_active) {
      GLogLine line { "", level, "" };
      for (gsize i = 0; i < n; i++) {
        // In GLib's structured logging a negative length marks a nul-terminated string; otherwise
        // exactly that many bytes belong to the value and no terminator is promised.
        std::string value = fields[i].length < 0 ?
            static_cast<const char *> (fields[i].value) :
            std::string (static_cast<const char *> (fields[i].value),
            fields[i].length);
        // Fields are matched by key, so their order does not matter, and a message without a
        // domain leaves that string empty.
        if (strcmp (fields[i].key, "MESSAGE") == 0)
          line.message = value;
        else if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
          line.domain = value;
      }
      g_glog_active->lines_.push_back (line);
      return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default (level, fields, n, nullptr);
}

GLogCapture::GLogCapture ()
{
  static std::once_flag once;
  // GLib allows the writer function to be set only once per process, so it is installed by the
  // first capture and stays; later captures only switch the active pointer.
  std::call_once (once, [] {
        g_log_set_writer_func (glog_writer, nullptr, nullptr);
      });
  std::lock_guard<std::mutex> g (g_glog_lock);
  g_glog_active = this;
}

// The checked cast gives tests the instance struct, so they can compare fields such as rate and
// port with what the properties report.
GstQuorvelSrc *
as_src (GstElement * e)
{
  return GST_QUORVEL_SRC (e);
}

// Each test gets a newly made element, so settings never carry over from one test to the next.
class SrcProperties : public ::testing::Test {
protected:
  void SetUp () override
  {
    element = gst_element_factory_make ("quorvelsrc", nullptr);
    ASSERT_NE (element, nullptr);
  }
  void TearDown () override
  {
    gst_object_unref (element);
  }
  // Reads through the GObject property, not the field, so it exercises the element's property
  // getter.
  gint rate ()
  {
    gint r = 0;
    g_object_get (element, "rate", &r, nullptr);
    return r;
  }
  std::string inputtype ()
  {
    gchar *s = nullptr;
    g_object_get (element, "inputtype", &s, nullptr);
    // g_object_get hands back an allocated copy, freed below. Null becomes visible text because a
    // std::string must not be built from a null pointer.
    std::string out = s ? s : "(null)";
    g_free (s);
    return out;
  }
  GstElement *element = nullptr;
};

TEST_F (SrcProperties, NewElementHoldsTheDeclaredDefaults)
{
  gchar *device = nullptr;
  g_object_get (element, "device", &device, nullptr);
  EXPECT_STREQ (device, "/dev/quorvel1");
  g_free (device);
  EXPECT_EQ (rate (), 8000);
  EXPECT_EQ (inputtype (), "line");
  EXPECT_EQ (as_src (element)->port.input_type, QUORVEL_INPUT_LINE);
  EXPECT_EQ (as_src (element)->clock_offset, -1);
  EXPECT_TRUE (gst_base_src_is_live (GST_BASE_SRC (element)));
  /* nothing is open before a start */
  EXPECT_EQ (as_src (element)->port.handle, -1);
  // Descriptors start at -1 because 0 is a valid file descriptor and could not mean "not open".
  EXPECT_EQ (as_src (element)->port.wake_read_fd, -1);
  EXPECT_EQ (as_src (element)->port.wake_write_fd, -1);
}

/* "rate": a sequence of settings and the value read back after each */
struct RateStep {
  gint set;
  gint expect;
};

// The steps build on each other: after 16000 is accepted, 12000 must leave 16000 in place, and
// after 32000 is accepted, 22050 must leave 32000. The values 8001 and 31999 sit one away from a
// port rate and show that nothing is rounded to the nearest one.
TEST_F (SrcProperties, RateKeepsOnlyTheThreePortRates)
{
  const RateStep steps[] = {
    {16000, 16000},
    {12000, 16000},             /* in range, not a port rate: ignored */
    {8001, 16000},
    {31999, 16000},
    {32000, 32000},
    {8000, 8000},
    {16000, 16000},
    {32000, 32000},
    {22050, 32000},
  };
  GLogCapture glog;
  for (auto & s : steps) {
    g_object_set (element, "rate", s.set, nullptr);
    EXPECT_EQ (rate (), s.expect) << "after setting " << s.set;
    // The field is checked beside the property, so a getter that merely reported a corrected value
    // would not pass.
    EXPECT_EQ (as_src (element)->rate, s.expect);
  }
  /* no GLib warning: the refusal goes to the element's debug log */
  EXPECT_TRUE (glog.lines ().empty ());
}

TEST_F (SrcProperties, RefusedRateIsLoggedWithTheRateKept)
{
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_WARNING);
  g_object_set (element, "rate", 16000, nullptr);
  g_object_set (element, "rate", 32000, nullptr);
  g_object_set (element, "rate", 16000, nullptr);
  // The streamed message is evaluated only when the check fails, so the index is never applied to
  // an empty vector.
  EXPECT_TRUE (log.lines ().empty ()) << log.lines ()[0].message;

  g_object_set (element, "rate", 22050, nullptr);
  EXPECT_EQ (rate (), 16000);
  auto lines = log.find ("rate 22050 refused, keeping 16000: the port runs "
      "at 8000, 16000 or 32000 Hz");
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].level, GST_LEVEL_WARNING);
  EXPECT_TRUE (lines[0].has_object);
  // Counts every captured line, not just the matching one, so the refusal must produce this
  // warning and nothing else.
  EXPECT_EQ (log.lines ().size (), 1u);
}

/* a multiple of 8000 inside the range is still not a port rate; only the
 * value is checked here, not what is logged about it */
TEST_F (SrcProperties, RateOf24000IsRefusedLikeAnyOther)
{
  EXPECT_EQ (rate (), 8000);
  g_object_set (element, "rate", 24000, nullptr);
  EXPECT_EQ (rate (), 8000);
  // Starting from each port rate in turn shows that a refusal keeps the current value: with 32000
  // set, 24000 must leave 32000 and not fall back to the default 8000.
  for (gint kept : {8000, 16000, 32000}) {
    g_object_set (element, "rate", kept, nullptr);
    g_object_set (element, "rate", 24000, nullptr);
    EXPECT_EQ (rate (), kept);
    EXPECT_EQ (as_src (element)->rate, kept);
  }
}

TEST_F (SrcProperties, RateOutsideTheRangeIsRefusedByGObject)
{
  // Starts from a value other than the default, so a refusal that reset the property would be
  // noticed.
  g_object_set (element, "rate", 16000, nullptr);
  GLogCapture glog;
  // GObject validates against the declared range before calling the element's handler. 7999 is one
  // below the lowest port rate and 44100 is above the highest, so each set gives one GLib warning
  // and the rate stays 16000.
  g_object_set (element, "rate", 44100, nullptr);
  g_object_set (element, "rate", 7999, nullptr);
  EXPECT_EQ (rate (), 16000);
  auto lines = glog.lines ();
  ASSERT_EQ (lines.size (), 2u);
  for (auto & l : lines) {
    EXPECT_EQ (l.level & G_LOG_LEVEL_WARNING, G_LOG_LEVEL_WARNING);
    EXPECT_NE (l.message.find ("out of range"), std::string::npos)
        << l.message;
  }
}

TEST_F (SrcProperties, UndeclaredIdGetsGObjectsWarning)
{
  GObjectClass *klass = G_OBJECT_GET_CLASS (element);
  GParamSpec *pspec = g_object_class_find_property (klass, "rate");
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_INT);
  g_value_set_int (&v, 16000);

  GLogCapture glog;
  // Calls the class handler directly, because g_object_set looks properties up by name and would
  // not pass on an undeclared id. The spec of "rate" is only borrowed to fill the argument.
  klass->set_property (G_OBJECT (element), 1, &v, pspec);
  klass->set_property (G_OBJECT (element), 99, &v, pspec);
  // A marker value that must survive the failed get; if the handler wrote to the value, the later
  // comparison with 4242 would fail.
  g_value_set_int (&v, 4242);
  klass->get_property (G_OBJECT (element), 99, &v, pspec);

  auto lines = glog.lines ();
  ASSERT_EQ (lines.size (), 3u);
  for (auto & l : lines) {
    EXPECT_EQ (l.level & G_LOG_LEVEL_WARNING, G_LOG_LEVEL_WARNING);
    EXPECT_NE (l.message.find ("invalid property id"), std::string::npos)
        << l.message;
    EXPECT_NE (l.message.find ("GstQuorvelSrc"), std::string::npos)
        << l.message;
  }
  // The trailing space keeps "id 1 " from also matching an id such as 10. The lines are in call
  // order, so the first belongs to the set with id 1.
  EXPECT_NE (lines[0].message.find ("id 1 "), std::string::npos);
  EXPECT_NE (lines[1].message.find ("id 99 "), std::string::npos);
  /* nothing changed, nothing written into the caller's value */
  EXPECT_EQ (rate (), 8000);
  EXPECT_EQ (g_value_get_int (&v), 4242);
  g_value_unset (&v);
}

TEST_F (SrcProperties, HandlersRefuseAnObjectOfAnotherType)
{
  GObjectClass *klass = G_OBJECT_GET_CLASS (element);
  GParamSpec *pspec = g_object_class_find_property (klass, "rate");
  // A bin is a GstElement but not this source, so the handlers' own type check has to reject it.
  GstElement *other = gst_bin_new (nullptr);
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_INT);
  g_value_set_int (&v, 16000);

  GLogCapture glog;
  klass->set_property (G_OBJECT (other), 4, &v, pspec);
  klass->get_property (G_OBJECT (other), 4, &v, pspec);

  auto lines = glog.lines ();
  ASSERT_EQ (lines.size (), 2u);
  for (auto & l : lines) {
    EXPECT_EQ (l.level & G_LOG_LEVEL_CRITICAL, G_LOG_LEVEL_CRITICAL);
    // The critical message quotes the failed check, which ties it to the handler's guard and not
    // to some other critical.
    EXPECT_NE (l.message.find ("GST_IS_QUORVEL_SRC (object)"),
        std::string::npos) << l.message;
  }
  EXPECT_EQ (g_value_get_int (&v), 16000);
  g_value_unset (&v);
  gst_object_unref (other);
}

TEST_F (SrcProperties, CannotSeekAndAcceptsEverySegment)
{
  GstBaseSrcClass *klass = GST_BASE_SRC_GET_CLASS (element);
  EXPECT_FALSE (klass->is_seekable (GST_BASE_SRC (element)));

  GstSegment segment, before;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  // Start, stop and rate differ from the initial values, so a handler that adjusted the segment
  // would fail the comparison with the copy taken before the call.
  segment.start = 5 * GST_SECOND;
  segment.stop = 9 * GST_SECOND;
  segment.rate = 2.0;
  gst_segment_copy_into (&segment, &before);
  EXPECT_TRUE (klass->do_seek (GST_BASE_SRC (element), &segment));
  EXPECT_TRUE (gst_segment_is_equal (&segment, &before));

  // Repeats the check in bytes to show that acceptance does not depend on the time format.
  gst_segment_init (&segment, GST_FORMAT_BYTES);
  gst_segment_copy_into (&segment, &before);
  EXPECT_TRUE (klass->do_seek (GST_BASE_SRC (element), &segment));
  EXPECT_TRUE (gst_segment_is_equal (&segment, &before));
}

/* ---- the clock domain, against the default system clock ---- */

/* a clock without a "clock-type" property */
typedef struct {
  // The parent struct must come first, since GObject casts between the two types by address.
  GstClock parent;
} PlainClock;
typedef struct {
  GstClockClass parent_class;
} PlainClockClass;

GstClockTime
plain_clock_time (GstClock *)
{
  // A constant is enough: the tests look at which domain the element chooses, not at the time this
  // clock gives.
  return 0;
}

void
plain_clock_class_init (gpointer klass, gpointer)
{
  GST_CLOCK_CLASS (klass)->get_internal_time = plain_clock_time;
}

GType
plain_clock_get_type ()
{
  static gsize id = 0;
  // Lets one thread register the type while others wait for the id. Registering the same name a
  // second time would fail, and 0 stands for "not registered yet".
  if (g_once_init_enter (&id)) {
    GType t = g_type_register_static_simple (GST_TYPE_CLOCK,
        g_intern_static_string ("QuorvelTestPlainClock"),
        sizeof (PlainClockClass), plain_clock_class_init, sizeof (PlainClock),
        nullptr, (GTypeFlags) 0);
    g_once_init_leave (&id, t);
  }
  return id;
}

// Makes a separate clock object, not the shared default one. Sinking the floating reference leaves
// the caller with one reference to release.
GstClock *
system_clock_of_type (GstClockType type)
{
  return GST_CLOCK (gst_object_ref_sink (g_object_new (GST_TYPE_SYSTEM_CLOCK,
              "clock-type", type, nullptr)));
}

class ClockDomain : public ::testing::Test {
protected:
  void TearDown () override
  {
    /* back to GStreamer's own */
    gst_system_clock_set_default (nullptr);
  }
  // Takes over the caller's reference: the default slot holds its own, so the one passed in is
  // dropped here.
  void use_default (GstClock * clock)
  {
    gst_system_clock_set_default (clock);
    gst_object_unref (clock);
  }
  /* constructs an element, answering its domain and what it logged */
  gint construct (std::vector<testutil::LogLine> *logged)
  {
    // The capture has to exist before the element is made, because the domain is chosen and logged
    // during construction. The LOG level lets both the ordinary message and the fallback warning
    // through.
    testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
    GstElement *e = gst_element_factory_make ("quorvelsrc", nullptr);
    EXPECT_NE (e, nullptr);
    // The check above does not stop the function, and a fatal assertion cannot be used in one that
    // returns a value, so null is handled here.
    if (!e)
      return -1;
    gint domain = as_src (e)->clock_domain;
    *logged = log.lines ();
    gst_object_unref (e);
    return domain;
  }
};

const char *const kNoMonotonic =
    "monotonic system clock is not available, using realtime clock";

void
expect_one_line (const std::vector<testutil::LogLine> & lines,
    const char *text, GstDebugLevel level)
{
  // A fatal failure returns from this helper only, not from the calling test, but it does protect
  // the index below when nothing was logged.
  ASSERT_EQ (lines.size (), 1u) << "expected only \"" << text << "\"";
  EXPECT_EQ (lines[0].message, text);
  EXPECT_EQ (lines[0].level, level);
  EXPECT_TRUE (lines[0].has_object);
}

TEST_F (ClockDomain, FollowsTheRealSystemClock)
{
  GstClock *clock = gst_system_clock_obtain ();
  GstClockType type;
  g_object_get (clock, "clock-type", &type, nullptr);
  gst_object_unref (clock);
  /* GStreamer's default on Linux */
  ASSERT_EQ (type, GST_CLOCK_TYPE_MONOTONIC);

  std::vector<testutil::LogLine> logged;
  EXPECT_EQ (construct (&logged), QUORVEL_CLOCK_MONOTONIC);
  expect_one_line (logged, "using monotonic clock", GST_LEVEL_LOG);
}

struct DomainCase {
  const char *name;
  // A function and not a ready clock, so that each clock is created inside the running test and
  // not while the parameter list is built.
  GstClock *(*make) ();
  gint domain;
  const char *message;
  GstDebugLevel level;
};

class ClockDomainOf : public ClockDomain,
    public ::testing::WithParamInterface<DomainCase> {
};

TEST_P (ClockDomainOf, IsDecidedAtConstruction)
{
  const DomainCase & c = GetParam ();
  use_default (c.make ());
  std::vector<testutil::LogLine> logged;
  // The vector is assigned, not appended to, on each call, so the second construction is again
  // checked against exactly one line.
  EXPECT_EQ (construct (&logged), c.domain);
  expect_one_line (logged, c.message, c.level);
  /* decided anew for every element, logged once each */
  EXPECT_EQ (construct (&logged), c.domain);
  expect_one_line (logged, c.message, c.level);
}

// Realtime and monotonic clocks map to their own domain with a LOG message. A clock without the
// property, TAI and OTHER all fall back to realtime with a warning.
INSTANTIATE_TEST_SUITE_P (Clocks, ClockDomainOf, ::testing::Values (
        DomainCase {"Realtime", [] {
              return system_clock_of_type (GST_CLOCK_TYPE_REALTIME);
            }, QUORVEL_CLOCK_REALTIME, "using realtime clock", GST_LEVEL_LOG},
        DomainCase {"Monotonic", [] {
              return system_clock_of_type (GST_CLOCK_TYPE_MONOTONIC);
            }, QUORVEL_CLOCK_MONOTONIC, "using monotonic clock",
            GST_LEVEL_LOG},
        DomainCase {"NoClockType", [] {
              return GST_CLOCK (gst_object_ref_sink (g_object_new
                      (plain_clock_get_type (), nullptr)));
            }, QUORVEL_CLOCK_REALTIME, kNoMonotonic, GST_LEVEL_WARNING},
        DomainCase {"Tai", [] {
              return system_clock_of_type (GST_CLOCK_TYPE_TAI);
            }, QUORVEL_CLOCK_REALTIME, kNoMonotonic, GST_LEVEL_WARNING},
        DomainCase {"Other", [] {
              return system_clock_of_type (GST_CLOCK_TYPE_OTHER);
            }, QUORVEL_CLOCK_REALTIME, kNoMonotonic, GST_LEVEL_WARNING}),
    [](const ::testing::TestParamInfo<DomainCase> & i) {
      // Becomes the suffix of the test's name, so each case needs a unique name made of letters,
      // digits or underscores.
      return std::string (i.param.name);
    });

TEST_F (ClockDomain, LaterChangeOfTheClockTypeIsNotFollowed)
{
  GstClock *clock = system_clock_of_type (GST_CLOCK_TYPE_MONOTONIC);
  // Unlike use_default, this keeps the test's own reference, since the same clock object is
  // changed further down and released at the end.
  gst_system_clock_set_default (clock);
  GstElement *e = gst_element_factory_make ("quorvelsrc", nullptr);
  ASSERT_NE (e, nullptr);
  EXPECT_EQ (as_src (e)->clock_domain, QUORVEL_CLOCK_MONOTONIC);

  g_object_set (clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
  EXPECT_EQ (as_src (e)->clock_domain, QUORVEL_CLOCK_MONOTONIC);
  /* a new element does see the change */
  std::vector<testutil::LogLine> logged;
  EXPECT_EQ (construct (&logged), QUORVEL_CLOCK_REALTIME);

  gst_object_unref (e);
  gst_object_unref (clock);
}

/* ---- type registration, raced before anything registered it ----
 *
 * The test program registers the plug-in before any test runs, so the race
 * needs a fresh process: this program run again with QUORVEL_TYPE_RACE set
 * does the race before main and prints what it saw. */

constexpr int kRacers = 16;

void
type_race_child ()
{
  gst_init (nullptr, nullptr);
  // Recorded before any thread starts; a 1 here would mean the type was already registered and the
  // race proved nothing.
  bool type_before = g_type_from_name ("GstQuorvelSrc") != 0;
  bool cat_before = _gst_debug_get_category ("quorvelsrc") != nullptr;

  /* released together by one broadcast; no spinning, which user-mode
   * emulators of other architectures can starve */
  std::mutex lock;
  std::condition_variable cond;
  int ready = 0;
  bool go = false;
  // Sized in advance with one slot per thread, so the threads write their results without a lock
  // and the storage never moves.
  std::vector<GType> seen (kRacers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; i++)
    threads.emplace_back ([&, i] {
          {
            std::unique_lock<std::mutex> g (lock);
            ready++;
            cond.notify_all ();
            // The predicate covers spurious wake-ups and those caused by other threads reporting
            // ready. The lock is released at the end of the block, so it does not serialise the
            // getter calls that follow.
            cond.wait (g, [&] { return go; });
          }
          seen[i] = gst_quorvel_src_get_type ();
        });
  {
    std::unique_lock<std::mutex> g (lock);
    // Waits until all 16 threads have reported, so none of them can start the getter before the
    // others have been created.
    cond.wait (g, [&] { return ready == kRacers; });
    go = true;
    cond.notify_all ();
  }
  for (auto & t : threads)
    t.join ();

  std::set<GType> distinct (seen.begin (), seen.end ());
  // Counts categories by name, so a category created twice shows up as 2 even if every thread got
  // the same type.
  int cats = 0;
  GSList *all = gst_debug_get_all_categories ();
  for (GSList * l = all; l; l = l->next)
    cats += strcmp (gst_debug_category_get_name
        (static_cast<GstDebugCategory *> (l->data)), "quorvelsrc") == 0;
  // Frees the list cells only; the categories still belong to GStreamer.
  g_slist_free (all);
  GstDebugCategory *cat = _gst_debug_get_category ("quorvelsrc");

  printf ("type_before=%d cat_before=%d distinct=%zu name=%s cats=%d "
      "desc=%s\n", type_before, cat_before, distinct.size (),
      g_type_name (*distinct.begin ()), cats,
      cat ? gst_debug_category_get_description (cat) : "-");
  // _exit does not flush stdio, so without this the line could be lost when the output goes to a
  // pipe.
  fflush (stdout);
  // Ends the process here, before main, so the child runs no tests and no exit handlers or static
  // destructors.
  _exit (0);
}

// The constructor of the global object below runs during static initialisation, which puts the
// race ahead of main. Without the variable it does nothing; any value, even an empty one, triggers
// it.
struct TypeRaceHook {
  TypeRaceHook ()
  {
    if (getenv ("QUORVEL_TYPE_RACE"))
      type_race_child ();
  }
} type_race_hook;

TEST (SrcType, GetterRacedFromManyThreadsRegistersOnce)
{
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the nul written below.
  ssize_t n = readlink ("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT (n, 0);
  self[n] = '\0';
  /* under a cross build's emulator the program runs through its wrapper */
  std::vector<std::string> argv;
  if (const char *wrapper = g_getenv ("MESON_EXE_WRAPPER")) {
    gchar **words = g_strsplit_set (wrapper, " ", -1);
    // Repeated spaces in the wrapper give empty words, which are skipped: "a  b" adds just "a" and
    // "b" ahead of the program's path.
    for (gchar ** w = words; *w; w++)
      if (**w)
        argv.push_back (*w);
    g_strfreev (words);
  }
  argv.push_back (self);
  auto r = testutil::run_command (argv, {"QUORVEL_TYPE_RACE=1"});
  // Checked before the status and text, which are judged only for a child that ran to its end.
  ASSERT_TRUE (r.finished) << "the racing process did not finish";
  ASSERT_EQ (r.status, 0) << r.text;
  // Must match the child's printf format: nothing registered beforehand, one type id shared by all
  // threads, and one category with the expected description.
  EXPECT_NE (r.text.find ("type_before=0 cat_before=0 distinct=1 "
          "name=GstQuorvelSrc cats=1 desc=quorvelsrc element\n"),
      std::string::npos) << r.text;
}

TEST (SrcType, CategoryExistsOnceRegistered)
{
  GType t = gst_quorvel_src_get_type ();
  // A repeated call must return the same id instead of registering the type again.
  EXPECT_EQ (t, gst_quorvel_src_get_type ());
  EXPECT_EQ (g_type_from_name ("GstQuorvelSrc"), t);
  EXPECT_EQ (g_type_parent (t), GST_TYPE_BASE_SRC);
  GstDebugCategory *cat = _gst_debug_get_category ("quorvelsrc");
  ASSERT_NE (cat, nullptr);
  EXPECT_STREQ (gst_debug_category_get_description (cat),
      "quorvelsrc element");
  EXPECT_EQ (gst_debug_category_get_color (cat), 0u);
}

}  // namespace
