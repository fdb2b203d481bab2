// The script engine surface in one include: values, streams, errors, parser, globals and the
// per-thread state.
// Errors: the MAXScriptException kinds.
#pragma once

#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/globals.h"
#include "host/sdk/maxscript/parser.h"
#include "host/sdk/maxscript/streams.h"
#include "host/sdk/maxscript/thread_locals.h"
#include "host/sdk/maxscript/value.h"
