// The crash server: zcr-collector --data DIR [--listen HOST:PORT] [--port-file FILE]
//                                   [--max-upload-mb N] [--debug-files-token-file FILE]
//
// Receives the crash reporter's uploads (POST /submit, the multipart form; POST
// /api/<project>/envelope/, the Sentry envelope), keeps them in DIR, names and groups them, and
// shows them (GET /, /groups/<id>, /crashes/<id>; JSON under /api/). Debug files come in by
// POST /api/debug-files and go out by the debuginfod protocol (GET /buildid/<id>/debuginfo,
// /executable).
#pragma once

#include <string>
#include <vector>

namespace collector {

// Runs until SIGTERM or SIGINT; the exit status.
int runServer(const std::vector<std::string>& arguments);

}  // namespace collector
