// The table of script globals, keyed by interned Name.
// Errors: lookups never raise; a global holds a counted reference to its value.
#pragma once

#include <unordered_map>

#include "host/sdk/maxscript/value.h"

/// A table from Name to value.
class HashTable {
 public:
  HashTable() = default;
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  ~HashTable();
  /// The value of `key`, or null when there is no such entry.
  Value* get(Value* key) const;
  /// Sets `key` to `value` (null stores undefined), creating the entry when missing; returns
  /// the value stored.
  Value* set(Value* key, Value* value);
  /// Creates the entry `key`; returns null and changes nothing when it exists already.
  Value* put_new(Value* key, Value* value);
  /// Removes `key`; no effect when missing.
  void remove(Value* key);

 private:
  std::unordered_map<Value*, Value*> entries_;
};

/// The script globals of the host.
extern HashTable* globals;
