#include "testutil.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace testutil {

LogCapture::LogCapture (std::vector<std::string> categories,
    GstDebugLevel level)
: categories_ (std::move (categories))
{
  for (auto & name : categories_) {
    GstDebugCategory *cat = _gst_debug_get_category (name.c_str ());
    if (cat) {
      saved_.emplace_back (name, gst_debug_category_get_threshold (cat));
      gst_debug_category_set_threshold (cat, level);
    }
  }
  gst_debug_add_log_function (log_func, this, nullptr);
}

LogCapture::~LogCapture ()
{
  gst_debug_remove_log_function_by_data (this);
  for (auto & s : saved_) {
    GstDebugCategory *cat = _gst_debug_get_category (s.first.c_str ());
    if (cat)
      gst_debug_category_set_threshold (cat, s.second);
  }
}

void
LogCapture::log_func (GstDebugCategory * cat, GstDebugLevel level,
    const gchar *, const gchar *, gint, GObject * object,
    GstDebugMessage * message, gpointer user_data)
{
  auto *self = static_cast<LogCapture *> (user_data);
  std::string name = gst_debug_category_get_name (cat);
  if (std::find (self->categories_.begin (), self->categories_.end (),
          name) == self->categories_.end ())
    return;
  if (level > gst_debug_category_get_threshold (cat))
    return;
  std::lock_guard<std::mutex> g (self->lock_);
  self->lines_.push_back ({name, level,
          gst_debug_message_get (message) ? gst_debug_message_get (message) :
          "", object != nullptr});
}

std::vector<LogLine>
LogCapture::lines () const
{
  std::lock_guard<std::mutex> g (lock_);
  return lines_;
}

std::vector<LogLine>
LogCapture::find (const std::string & text) const
{
  std::vector<LogLine> out;
  for (auto & l : lines ())
    if (l.message == text)
      out.push_back (l);
  return out;
}

bool
LogCapture::contains (const std::string & text, GstDebugLevel level) const
{
  for (auto & l : find (text))
    if (l.level == level)
      return true;
  return false;
}

void
LogCapture::clear ()
{
  std::lock_guard<std::mutex> g (lock_);
  lines_.clear ();
}

ErrorCollector::ErrorCollector (GstBus * bus)
: bus_ (GST_BUS (gst_object_ref (bus)))
{
  gst_bus_set_sync_handler (bus_, on_message, this, nullptr);
}

ErrorCollector::ErrorCollector (GstElement * element)
: bus_ (nullptr)
{
  GstBus *bus = gst_element_get_bus (element);
  if (!bus) {
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
  }
  bus_ = bus;
  gst_bus_set_sync_handler (bus_, on_message, this, nullptr);
}

ErrorCollector::~ErrorCollector ()
{
  gst_bus_set_sync_handler (bus_, nullptr, nullptr, nullptr);
  gst_object_unref (bus_);
}

GstBusSyncReply
ErrorCollector::on_message (GstBus *, GstMessage * msg, gpointer user_data)
{
  auto *self = static_cast<ErrorCollector *> (user_data);
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg, &err, &debug);
    std::lock_guard<std::mutex> g (self->lock_);
    self->errors_.push_back ({err->domain, err->code,
            err->message ? err->message : "", debug ? debug : "",
            GST_MESSAGE_SRC_NAME (msg) ? GST_MESSAGE_SRC_NAME (msg) : ""});
    g_error_free (err);
    g_free (debug);
  }
  return GST_BUS_DROP;
}

std::vector<ErrorMessage>
ErrorCollector::errors () const
{
  std::lock_guard<std::mutex> g (lock_);
  return errors_;
}

bool
wait_until (const std::function<bool ()> & cond, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () +
      std::chrono::milliseconds (timeout_ms);
  while (!cond ()) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  return true;
}

std::vector<int>
open_fds ()
{
  std::vector<int> fds;
  DIR *dir = opendir ("/proc/self/fd");
  if (!dir)
    return fds;
  int self_fd = dirfd (dir);
  while (struct dirent *e = readdir (dir)) {
    if (e->d_name[0] == '.')
      continue;
    int fd = atoi (e->d_name);
    if (fd != self_fd)
      fds.push_back (fd);
  }
  closedir (dir);
  std::sort (fds.begin (), fds.end ());
  return fds;
}

}  // namespace testutil
