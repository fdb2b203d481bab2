// The host's path configuration: project folders read from a path configuration file.
// Errors: operations report failure by returning false; nothing here throws.
#pragma once

#include <string>

#include "host/sdk/wintypes.h"

/// The path configuration manager.
class IPathConfigMgr {
 public:
  /// The host's one manager.
  static IPathConfigMgr* GetPathConfigMgr();

  /// Replaces the configuration by the file's ("[Section]" and "Key=Value" lines); false when
  /// the file cannot be read.
  virtual bool LoadPathConfigFile(const MCHAR* fileName) = 0;
  /// Adds the file's entries over the current ones; false when the file cannot be read.
  virtual bool MergePathConfigFile(const MCHAR* fileName) = 0;
  /// The value of "Section/Key", or empty when the configuration has none.
  virtual std::wstring GetEntry(const MCHAR* section, const MCHAR* key) const = 0;
  /// The last file loaded or merged successfully; empty before any.
  virtual const MCHAR* GetLastFile() const = 0;

 protected:
  virtual ~IPathConfigMgr() = default;
};
