// The receive loop of a CommHandler: handshake, one line after another, and the two ways a
// handler ends (the normal end and the failure path).
#include <sched.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "console/Console.h"
#include "handler/CommHandler.h"
#include "handler/DeliveryBatch.h"
#include "protocol/Line.h"
#include "protocol/Messages.h"
#include "stats/Counters.h"
#include "server/HubrikServ.h"

namespace hubrik {

namespace {

namespace p = protocol;

/// The client closed its side; handled like any other failure of the connection.
class StreamEnded : public std::runtime_error {
public:
    StreamEnded() : std::runtime_error("end of stream") {}
};

std::string versionNotice() {
    return std::string("The client version you are using is with this version of the Hubrik "
                       "server. Visit ") +
           HUBRIK_CLIENT_DOWNLOAD_URL +
           " for the latest version of the Hubrik client. Thank you. Please drive through.";
}

void logIncoming(std::string_view msgType, std::string_view toCID, std::string_view buffer) {
    console::printLine({{"(INCOMING) MsgType="},
                        {msgType, true},
                        {" toCID="},
                        {toCID, true},
                        {" Buffer="},
                        {buffer, true}});
}

}  // namespace

void CommHandler::run() {
    // Everything this thread sends while it works through the lines it has read is written
    // before it waits for its client again.
    handler::DeliveryBatch batch;
    const handler::LineReader::BeforeRead beforeRead = [&batch](bool clientQuiet) {
        batch.flush();
        if (clientQuiet) {
            batch.releaseMemory();
            HubrikServ::releaseCachedRegistry();
        } else {
            // A busy client's next lines are usually on their way: letting the other senders
            // run first means fewer, fuller reads and sends, and no sleep and wake-up when
            // the lines arrive meanwhile.
            (void)::sched_yield();
        }
    };
    console::printLine("Client connected. (CID=" + cid_ + ")");
    // Type and destination carry over to lines that do not state them.
    std::string msgType(p::kNoType);
    std::string toCID;
    std::string buffer;
    bool firstLine = true;
    try {
        while (msgType != p::kClientDisconnect) {
            const auto line = reader_.readLine(beforeRead);
            if (!line) {
                throw StreamEnded();
            }
            counters::add(counters::Counter::kLinesIn);
            counters::add(counters::Counter::kBytesIn, line->size());
            const auto split = p::splitLine(*line);
            if (split.msgType) {
                msgType.assign(*split.msgType);
            }
            if (split.toCID) {
                toCID.assign(*split.toCID);
            }
            buffer.assign(split.buffer);
            logIncoming(msgType, toCID, buffer);

            if (msgType == p::kOldClientConnect) {
                break;
            }
            updateClientTexts(msgType, buffer);
            if (firstLine) {
                firstLine = false;
                if (msgType != p::kClientConnect) {
                    counters::add(counters::Counter::kRefused);
                    printTagged(
                        "ERROR: Bad message format. Expecting ClientConnect (CC) message.");
                    break;
                }
                if (!checkVersion()) {
                    counters::add(counters::Counter::kRefused);
                    sendMessage(p::kEveryoneId, p::kServerMessage, versionNotice());
                    break;
                }
            }
            HubrikServ::route(*this, toCID, msgType, buffer);
        }
        batch.flush();
        HubrikServ::removeHandler(*this);
        closeConnection();
    } catch (const p::LineTooLong&) {
        counters::add(counters::Counter::kLongLines);
        printTagged("ERROR: Line too long.");
        endAfterFailure(batch);
    } catch (...) {
        endAfterFailure(batch);
    }
    printTagged("CommHandler Exiting.");
}

void CommHandler::endAfterFailure(handler::DeliveryBatch& batch) noexcept {
    try {
        printTagged("CommHandler Exception. Client disconnected.");
        try {
            HubrikServ::route(*this, p::kEveryoneId, p::kClientDisconnect, p::kFarewellBody);
            batch.flush();
            closeConnection();
        } catch (...) {
            printTagged("ERROR: IOException.");
        }
        HubrikServ::removeHandler(*this);
    } catch (...) {
        // Out of memory while logging: nothing left to report with; still let go below.
    }
    closeConnection();
}

}  // namespace hubrik
