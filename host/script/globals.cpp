// The script globals table.
#include "host/sdk/maxscript/globals.h"

#include "host/sdk/maxscript/value.h"

// Never freed: values in it may still be released while the process exits.
HashTable* globals = new HashTable;

HashTable::~HashTable() {
  for (auto& [key, value] : entries_) value->release();
}

Value* HashTable::get(Value* key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

// A null value is stored as undefined, so a null from get means only that the key is absent.
Value* HashTable::set(Value* key, Value* value) {
  if (!value) value = &undefined;
  // Counted before the old value is released: storing the same value again takes its count from 1
  // to 2 and back to 1, never through 0.
  value->add_ref();
  auto [it, created] = entries_.emplace(key, value);
  if (!created) {
    Value* old = it->second;
    it->second = value;
    old->release();
  }
  return value;
}

Value* HashTable::put_new(Value* key, Value* value) {
  if (entries_.count(key)) return nullptr;
  return set(key, value);
}

void HashTable::remove(Value* key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  Value* old = found->second;
  entries_.erase(found);
  old->release();
}
