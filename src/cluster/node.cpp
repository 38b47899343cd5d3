/*
 * Turns node-list text into Node values and back, and gives a node its root shell. ParseNodes
 * yields nodes that hold only an IP and disks; NewNode dials an IP, checks the server behind it
 * and returns a Node whose sshClient is set, which Exec and CopyFile need. Copies of a Node share
 * that one shell through the shared pointer. Node::Exec passes the command, its output and its
 * error through MaskJoinToken before they reach a log line or the caller.
 */
#include "cluster/node.h"

#include <algorithm>

#include "cluster/join_token_mask.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/text_file.h"

namespace mivra::cluster {
namespace {

// `text` cut at every `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
  // ParseNodes relies on this to reject stray commas. The pieces are views into `text` and must
  // not outlive it.
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(separator, from);
    pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// `parts` joined by `separator`.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(parts[i]);
  }
  return joined;
}

// Runs `command` on the shell, giving its output or its error.
core::Result<std::string> run(RemoteShell& shell, std::string_view command) {
  ssh::ExecOutcome outcome = shell.Exec(command);
  // On failure the output is dropped and only the error goes on to the caller.
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return std::move(outcome.output);
}

}  // namespace

core::Result<void> Node::Exec(std::string_view command) const {
  const std::string shown = MaskJoinToken(command);
  // Nodes from ParseNodes or UnconnectedNode have no shell yet; this turns the null pointer into
  // an error.
  if (sshClient == nullptr)
    return std::unexpected(core::Errorf("failed to execute %q: node %q is not connected", shown, IP));
  logger::Get().Infof("[%s] start execute command %q", IP, shown);
  const ssh::ExecOutcome outcome = sshClient->Exec(command);
  if (outcome.error) return std::unexpected(MaskJoinToken(*outcome.error));
  logger::Get().Infof("[%s] command executed %q: %s", IP, shown, MaskJoinToken(outcome.output));
  return {};
}

core::Result<void> Node::CopyFile(const std::string& local_path, const std::string& remote_path,
                                  std::string_view mode) const {
  if (sshClient == nullptr)
    return std::unexpected(core::Errorf("failed to copy %q: node %q is not connected", local_path, IP));
  return sshClient->CopyFile(local_path, remote_path, mode);
}

core::Result<Nodes> ParseNodes(std::string_view text) {
  if (text.empty()) return std::unexpected(core::Error("empty string provided"));
  Nodes nodes;
  // "a:/dev/sdb,b:/dev/sdb,a:/dev/sdc,a:/dev/sdb" gives node a with sdb and sdc, then node b with
  // sdb; the repeated last entry changes nothing. One bad entry fails the whole list, and so does
  // a trailing comma, since it leaves an empty entry with a single piece.
  for (const std::string_view entry : split(text, ',')) {
    const std::vector<std::string_view> pieces = split(entry, ':');
    if (pieces.size() < 2) return std::unexpected(core::Errorf("failed to parse %q to IP:/dev/disk", entry));
    if (pieces[0].empty() || pieces[1].empty()) {
      return std::unexpected(core::Errorf("failed to parse %q to IP:/dev/disk: one of part is empty", entry));
    }
    auto node = std::ranges::find(nodes, pieces[0], &Node::IP);
    // Growing the vector can invalidate iterators, so `node` is taken from what insert returns.
    if (node == nodes.end()) node = nodes.insert(nodes.end(), UnconnectedNode(std::string(pieces[0])));
    if (std::ranges::find(node->Disks, pieces[1]) == node->Disks.end()) node->Disks.emplace_back(pieces[1]);
  }
  return nodes;
}

std::string String(const Node& node) {
  std::vector<std::string> entries;
  // A node without disks gives an empty text, which still takes its place between commas in the
  // text of a whole list; ParseNodes would refuse such a list.
  for (const std::string& disk : node.Disks) entries.push_back(node.IP + ":" + disk);
  return join(entries, ",");
}

std::string String(const Nodes& nodes) { return join(Strings(nodes), ","); }

std::vector<std::string> Strings(const Nodes& nodes) {
  std::vector<std::string> texts;
  for (const Node& node : nodes) texts.push_back(String(node));
  return texts;
}

std::vector<config::Node> Config(const Nodes& nodes) {
  std::vector<config::Node> records;
  for (const Node& node : nodes) records.push_back({.IP = node.IP, .Hostname = node.Hostname, .Disks = node.Disks});
  return records;
}

Node UnconnectedNode(std::string ip) {
  Node node;
  node.IP = std::move(ip);
  return node;
}

core::Result<Node> NewNode(const std::string& ip, const std::string& key_path, const std::vector<std::string>& disks,
                           const Connector& connector) {
  auto key = core::ReadFile(key_path);
  if (!key) return std::unexpected(core::Errorf("failed to read private key file %q: %w", key_path, key.error()));
  auto shell = connector.dial(ip + ":22", *key);
  if (!shell) return std::unexpected(shell.error());
  // `ls` exits with an error when one of the paths is missing, so a single command checks all the
  // disks.
  if (auto listed = run(**shell, "ls " + join(disks, " ")); !listed) {
    return std::unexpected(core::Errorf("failed to check all node disk are exists on %q: %w", ip, listed.error()));
  }
  // The command ends its output with a newline, which is stripped below so that the name fits on
  // one line of the hosts file.
  auto hostname = run(**shell, "hostname");
  if (!hostname) return std::unexpected(hostname.error());
  while (hostname->ends_with('\n')) hostname->pop_back();
  // Recorded last, so a node that failed a step above gains no hosts entry from this call.
  if (auto recorded = core::EnsureStringInFile(connector.hosts_file, ip + " " + *hostname + "\n"); !recorded) {
    return std::unexpected(recorded.error());
  }
  return Node{.IP = ip, .Hostname = *hostname, .Disks = disks, .sshClient = std::move(*shell)};
}

}  // namespace mivra::cluster
