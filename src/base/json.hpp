#pragma once

// JSON as the tunnel, the account service and Ollama speak it.
//
// Written by hand because no library offers what the relay needs together:
// a member's raw bytes exactly as they stood (the request payload is
// forwarded byte for byte), compaction of a raw value with HTML-safe
// escaping (a chunk embeds each Ollama line), strict typed decoding where a
// wrong type fails the whole record, and all of it cheap enough for the
// per-line hot path.
//
// In three parts, each with its own header: reading (validation, the cursor
// over objects and arrays, typed decoding), writing (the Writer, string
// escaping, compaction), and records declared once as tables of fields that
// drive both. This header brings in all three.
#include "base/json_read.hpp"
#include "base/json_record.hpp"
#include "base/json_write.hpp"
