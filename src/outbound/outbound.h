// The outbound manager: after every run it packs the packets that the packet writer closed into each node's
// bundle, sends others unpacked, appends netmail to the nodes' netmail packets, and keeps the flow files from
// which the mailer sends them. A node that the mailer is serving is skipped; its packets wait as ".pkttmp" files
// and its files as orphan files for a later run.
#pragma once

#include <string>

namespace tw {

// The after-run pass: orphan files, then the waiting ".pkttmp" packets, then the new closed packets. The packers
// of different nodes run side by side (see outbound_set_max_jobs), each node's packets in order, and every
// node's log lines are written together. 1 when every packet was handled or waits for a node that the mailer is
// serving; 0 when one was left for the next run after a failure or a directory could not be read (logged).
[[nodiscard]] int outbound_pass();

// Lets the job's pass begin while the job goes on: from the first packet that the writer closes during the job
// (at MAXPKTSIZE, or when the job closes its packets at a checkpoint) the pass does its first steps, and every
// packet closed from then on goes to its packer at once, while the job writes on. The run frame calls it when a
// job begins; outbound_pass then does the rest and waits for every packer, outbound_pass_abandon when the job
// failed.
void outbound_overlap_begin();
// After a job that failed: starts no more packing (the packets not yet packed stay for the next run) and waits
// for the packers that are running.
void outbound_pass_abandon();

// Packs, moves or appends one closed packet ("%08lx_%s_%d_%d_%d_%d.newpkt", or the same with ".pkttmp"),
// running its packer to the end. 1, or 0 when the packet is left where it is (logged).
[[nodiscard]] int handle_packet(const std::string& path);

// How many packers may run at once: 0 (the default) one per core, 1 one after the other.
void outbound_set_max_jobs(unsigned jobs);

}  // namespace tw
