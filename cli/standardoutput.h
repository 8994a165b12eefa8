#pragma once

namespace FenloCtl {

// Standard output passes the agent's bytes as they come: its lines already end in CR LF, which a
// text-mode stream on Windows would turn into CR CR LF. A Windows console is set to show them as
// UTF-8.
void UseVerbatimStandardOutput();

}  // namespace FenloCtl
