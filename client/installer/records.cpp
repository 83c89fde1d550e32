/*
 * Writes the installer's records as JSON objects. Each overload opens one object, writes its
 * fields in a fixed order and closes it, so the records can nest: a tool's row holds its component
 * records, and a component holds its failure. Values that may be missing go through the
 * conditional calls, which drop the key altogether, while plain field calls write even an empty
 * text or false.
 */
#include "installer/records.h"

namespace qv::installer {

void writeJson(JsonWriter& w, const InstallFailure& f) {
  w.beginObject()
      .field("code", f.code)
      .field("stage", f.stage)
      .fieldIfNotEmpty("source", f.source)
      .fieldIfNotEmpty("nativeCode", f.nativeCode)
      .field("message", f.message)
      .fieldIfNotEmpty("detail", f.detail)
      .field("retryable", f.retryable)
      .endObject();
}

// failure is a shared pointer, and its key is left out when nothing failed.
void writeJson(JsonWriter& w, const ComponentStatus& c) {
  w.beginObject()
      .field("status", c.status)
      .fieldIfNotEmpty("source", c.source)
      .field("phase", c.phase)
      .field("message", c.message)
      .recordIfPresent("failure", c.failure)
      .field("updatedAt", c.updatedAt)
      .endObject();
}

// A false updateAvailable is dropped, but the installed, available and inspected flags are written
// either way.
void writeJson(JsonWriter& w, const ToolStatus& t) {
  w.beginObject()
      .field("agent", t.agent)
      .field("cliInstalled", t.cliInstalled)
      .field("guiInstalled", t.guiInstalled)
      .fieldIfNotEmpty("cliVersion", t.cliVersion)
      .fieldIfNotEmpty("guiVersion", t.guiVersion)
      .fieldIfNotEmpty("latestCli", t.latestCli)
      .fieldIfNotEmpty("latestGui", t.latestGui)
      .field("guiAvailable", t.guiAvailable)
      .fieldIfNotEmpty("note", t.note)
      .fieldIfTrue("updateAvailable", t.updateAvailable)
      .field("inspected", t.inspected)
      .field("guiInspected", t.guiInspected)
      .recordIfPresent("cliInstall", t.cliInstall)
      .recordIfPresent("guiInstall", t.guiInstall)
      .endObject();
}

// busy is written even when false, unlike cancelled.
void writeJson(JsonWriter& w, const InstallTask& t) {
  w.beginObject()
      .field("agent", t.agent)
      .field("line", t.line)
      .field("busy", t.busy)
      .fieldIfNotEmpty("error", t.error)
      .fieldIfTrue("cancelled", t.cancelled)
      .endObject();
}

void writeJson(JsonWriter& w, const UpdateCheckState& u) {
  w.beginObject()
      .field("checking", u.checking)
      .fieldIfNotEmpty("error", u.error)
      .fieldIfNotEmpty("checkedAt", u.checkedAt)
      .endObject();
}

}  // namespace qv::installer
