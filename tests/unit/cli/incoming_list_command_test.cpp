/*
 * Tests format_incoming_listing: one line per package, with id, status and then the title or the
 * folder name, two blanks apart.
 */
#include "cli/incoming_list_command.hpp"

#include <gtest/gtest.h>

namespace tovrel::cli {
namespace {

TEST(IncomingListing, OneLinePerPackage) {
  api::IncomingPage page;
  // A status of exactly "DRAFT" is shown as PENDING.
  page.packages.push_back({.id = "tr_a",
                           .title = "From Bob",
                           .status = "DRAFT",
                           .folderName = "bob",
                           .closed = false,
                           .files = {}});
  // With no title, the folder name is shown; closed does not appear in the line.
  page.packages.push_back({.id = "tr_b",
                           .title = std::nullopt,
                           .status = "draft",
                           .folderName = "carol",
                           .closed = true,
                           .files = {}});
  // The control bytes in the title and status (escape, bell and carriage return) each become
  // U+FFFD; all other characters stay.
  page.packages.push_back({.id = "tr_c",
                           .title = "evil\x1b]0;x\x07",
                           .status = "READY\r",
                           .folderName = "c",
                           .closed = false,
                           .files = {}});
  // The cursor for the next page is not printed.
  page.nextCursor = "cur_1";
  EXPECT_EQ(format_incoming_listing(page),
            "tr_a  PENDING  From Bob\n"
            "tr_b  draft  carol\n"  // only the exact word is mapped
            "tr_c  READY\ufffd  evil\ufffd]0;x\ufffd\n");
}

TEST(IncomingListing, EmptyPagePrintsNothing) {
  EXPECT_EQ(format_incoming_listing(api::IncomingPage{}), "");
}

}  // namespace
}  // namespace tovrel::cli
