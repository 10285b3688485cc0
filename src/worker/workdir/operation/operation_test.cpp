/*
 * Checks the operation table against the protobuf descriptors, so that a change to the messages
 * without a matching change to the rows fails here. The static assertions in the table's own
 * source can compare rows only with each other; these tests tie names, field numbers, paths and
 * results to the schema. The last test fills requests by reflection and reads them back through
 * the rows' own functions.
 */
#include "worker/workdir/operation/operation.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir::operation {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;

const OneofDescriptor& OperationOneof() {
  return *pb::WorkdirRequest::descriptor()->FindOneofByName("operation");
}

// Every text field below `d` whose name says it holds paths, by dotted name.
void PathFieldNames(const Descriptor& d, const std::string& prefix, std::set<std::string>& out) {
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    const std::string name = prefix + f.name();
    // Descends into submessages, so the dataset's path comes out as
    // "shared_dataset_file.file_path". A repeated string has TYPE_STRING as well, which is how
    // read_only_paths is found. The walk ends only if no message type contains itself.
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      PathFieldNames(*f.message_type(), name + ".", out);
    } else if (f.type() == FieldDescriptor::TYPE_STRING &&
               (f.name().ends_with("path") || f.name().ends_with("paths"))) {
      out.insert(name);
    }
  }
}

// The field a dotted name leads to below `d`; null when there is none.
const FieldDescriptor* FieldAt(const Descriptor* d, std::string_view dotted) {
  const FieldDescriptor* f = nullptr;
  while (d != nullptr) {
    const size_t dot = dotted.find('.');
    f = d->FindFieldByName(std::string(dotted.substr(0, dot)));
    // Without a dot, substr has taken the whole remaining text, so this is the last part and the
    // field found is the answer.
    if (f == nullptr || dot == std::string_view::npos) return f;
    d = f->message_type();
    dotted.remove_prefix(dot + 1);
  }
  return nullptr;
}

TEST(OperationTable, HasExactlyOneRowPerOperationField) {
  const OneofDescriptor& oneof = OperationOneof();
  ASSERT_EQ(static_cast<size_t>(oneof.field_count()), Operations().size());
  ASSERT_EQ(Operations().size(), kOpCount);
  for (int i = 0; i < oneof.field_count(); ++i) {
    const FieldDescriptor& f = *oneof.field(i);
    int rows = 0;
    for (const Operation& o : Operations()) {
      if (o.field_number != f.number()) continue;
      ++rows;
      EXPECT_EQ(o.name, f.name());
      // Addresses are compared, not contents: the lookups must return the table's own row and not
      // a copy.
      EXPECT_EQ(&RowOf(o.op), &o);
      EXPECT_EQ(FindOperation(f.name()), &o);
    }
    EXPECT_EQ(rows, 1) << f.name();
  }
  EXPECT_EQ(OperationOf(pb::WorkdirRequest()), nullptr);
  // Near misses: empty text, other letter case, a trailing space, and the name of the oneof
  // itself.
  for (std::string_view unknown : {"", "Read_File", "read_file ", "operation"}) {
    EXPECT_EQ(FindOperation(unknown), nullptr) << unknown;
  }
}

TEST(OperationTable, ListsEveryPathFieldOfEachMessage) {
  for (const Operation& o : Operations()) {
    const FieldDescriptor* f = pb::WorkdirRequest::descriptor()->FindFieldByNumber(o.field_number);
    ASSERT_NE(f, nullptr) << o.name;
    std::set<std::string> in_message;
    PathFieldNames(*f->message_type(), "", in_message);
    std::set<std::string> in_row;
    for (const PathField& p : o.paths) {
      // A repeated name would vanish in the set and the comparison below would still pass, so it
      // is caught on insertion.
      EXPECT_TRUE(in_row.emplace(p.name).second) << o.name << " lists " << p.name << " twice";
    }
    // Equality works in both directions: a path field new to the message fails, and so does a row
    // entry whose field is gone.
    EXPECT_EQ(in_row, in_message) << o.name;
    for (std::string_view content : o.content_fields) {
      const FieldDescriptor* c = FieldAt(f->message_type(), content);
      ASSERT_NE(c, nullptr) << o.name << "." << content;
      EXPECT_EQ(c->type(), FieldDescriptor::TYPE_STRING) << o.name << "." << content;
      EXPECT_FALSE(in_message.contains(std::string(content))) << "a path is never content";
    }
    if (o.result_field != 0) {
      const FieldDescriptor* r =
          pb::WorkdirResponse::descriptor()->FindFieldByNumber(o.result_field);
      ASSERT_NE(r, nullptr) << o.name;
      EXPECT_EQ(r->containing_oneof(), pb::WorkdirResponse::descriptor()->FindOneofByName("result"))
          << o.name;
    }
  }
}

// Each path field of a request, set to its own name, comes back from the row
// under the roles the row gives it and from no other field.
TEST(OperationTable, ReadsEachPathFromItsOwnField) {
  for (const Operation& o : Operations()) {
    pb::WorkdirRequest request;
    const FieldDescriptor* op = pb::WorkdirRequest::descriptor()->FindFieldByNumber(o.field_number);
    // Asking for the mutable message also selects it in the oneof, which is what OperationOf looks
    // at later.
    google::protobuf::Message* message = request.GetReflection()->MutableMessage(&request, op);
    for (const PathField& p : o.paths) {
      google::protobuf::Message* at = message;
      std::string_view rest = p.name;
      // Each turn enters one submessage and creates it if needed. For
      // "shared_dataset_file.file_path" it runs once and leaves "file_path" as the leaf.
      for (size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
        const FieldDescriptor* sub =
            at->GetDescriptor()->FindFieldByName(std::string(rest.substr(0, dot)));
        at = at->GetReflection()->MutableMessage(at, sub);
        rest.remove_prefix(dot + 1);
      }
      const FieldDescriptor* leaf = at->GetDescriptor()->FindFieldByName(std::string(rest));
      ASSERT_NE(leaf, nullptr) << o.name << "." << p.name;
      // Reflection keeps single and repeated fields apart, and calling SetString on a repeated one
      // is a fatal error.
      if (leaf->is_repeated()) {
        at->GetReflection()->AddString(at, leaf, std::string(p.name));
      } else {
        at->GetReflection()->SetString(at, leaf, std::string(p.name));
      }
    }
    ASSERT_EQ(OperationOf(request), &o);
    std::map<std::string, int> seen;
    for (const PathField& p : o.paths) {
      for (const std::string& v : p.values(request)) ++seen[v];
    }
    // A read of a dataset file uses the dataset's path and not its own.
    const bool dataset = o.op == Op::kReadFile;
    // For read_file both paths were filled above, so its relative_path must be seen 0 times and
    // the dataset's path once.
    for (const PathField& p : o.paths) {
      const bool unused = dataset && p.confinement == Confinement::kBelowRoot;
      EXPECT_EQ(seen[std::string(p.name)], unused ? 0 : 1) << o.name << "." << p.name;
    }
    for (auto role : {&PathField::names_operation, &PathField::locks, &PathField::audited}) {
      std::vector<std::string> want;
      for (const PathField& p : o.paths) {
        const bool unused = dataset && p.confinement == Confinement::kBelowRoot;
        if (p.*role && !unused) want.emplace_back(p.name);
      }
      // Vectors are compared, so the order of the row counts too. For read_file even the
      // names_operation list is expected empty.
      EXPECT_EQ(PathsWith(request, role), want) << o.name;
    }
  }
}

}  // namespace
}  // namespace korvanth::worker::workdir::operation
