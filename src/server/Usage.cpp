/*
 * Builds the two texts the program prints about itself. The help is one string made of literal
 * text with two parts spliced in at run time, the oldest accepted client version and the option
 * list, so these two follow their own sources.
 */
#include "server/Usage.h"

#include "Version.h"
#include "protocol/VersionCheck.h"
#include "server/ServerOptions.h"

namespace hubrik {

// kVersion is wrapped in a std::string first, because a literal and a plain character array cannot
// be joined with +.
std::string versionLine() { return "hubrik-server " + std::string(build::kVersion); }

// Line breaks and indentation inside the raw literals are printed as they stand. The default port,
// line length and time limits are plain text here, so a change to those values elsewhere needs a
// matching edit.
std::string usageText() {
    return R"(Usage: hubrik-server [OPTIONS] [PORT]
       hubrik-server --help | --version

Relays single-line messages among game clients over TCP. PORT is a number from 0 to 65535
(default 5500; 0 picks a free port). Every event is logged on standard output.

Protocol (lines end with LF, CR or CR LF; the server sends LF):
  client sends TYPE~DEST~BODY            others receive TYPE~SENDER~BODY
  DEST 0 means every other client; ids are 1..32766; the server's id is 0.
  CC2~0~MAJOR~MINOR~TEXT   first line; version )" +
           protocol::minimumClientVersion() +
           R"( or later. Others get CC2~id~~~MAJOR~MINOR~TEXT,
                           the newcomer gets CL~0~id~status~info|... listing the others.
  CD~0~BODY                leave; others get CD~id~BODY. A lost client is announced as CD~id~Bye.
  PC~DEST~INFO             set your info;  QC~DEST~STATUS set your status;  QD~DEST~ clear it.
  CC~...                   earlier handshake: the connection is closed.
  A line without "~" repeats the previous type and destination. Lines over 65536 bytes, and
  clients that do not read for 5 seconds, are disconnected.

)" + optionsHelpText() + R"(

Signals: SIGTERM, SIGINT or SIGHUP stops the server (exit status 0; within 3 seconds even
when standard output does not drain); SIGUSR1 prints the counters.
Exit statuses: 0 stopped by a signal or a drain, 1 cannot listen on PORT, 64 bad PORT or
option, 78 refused by what an option names (ban file, event log, monitor, admin socket).)";
}

}  // namespace hubrik
