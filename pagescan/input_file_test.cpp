// InputFile on the kinds of file a path can name: only a regular file opens,
// and nothing else makes the open wait.
#include "pagescan/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/io.h"
#include "kit/testing/temp_dir.h"

namespace pagescan {
namespace {

TEST(InputFileTest, OnlyARegularFileOpens) {
  kit::testing::TempDir dir("pagescan-input");
  const std::string regular = dir.File("doc.pdf");
  ASSERT_FALSE(kit::testing::WriteFile(regular, "%PDF-1.4\n"));
  const std::string fifo = dir.File("fifo");
  // Nobody opens this FIFO for writing, so an open that waits for a writer would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const std::string link_to_fifo = dir.File("link-to-fifo");
  // Links are followed, and it is the type of the target that decides.
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);

  // With neither field set the open must succeed; want names the expected error, and want_errno is
  // compared when want is empty.
  struct Case {
    std::string path;
    kit::Error want;  // empty: opens
    int want_errno = 0;
  };
  // dir.File("") is the directory's own path with a slash at the end, so that case opens a
  // directory.
  const Case cases[] = {
      {regular, {}},
      {link, {}},
      {fifo, ErrNotRegularFile},  // no writer: an ordinary open would wait for one
      {link_to_fifo, ErrNotRegularFile},
      {dir.File(""), ErrNotRegularFile},
      {"/dev/null", ErrNotRegularFile},
      {"/dev/zero", ErrNotRegularFile},
      {dir.File("missing"), {}, ENOENT},
      {"", {}, ENOENT},
  };
  for (const Case& c : cases) {
    kit::Result<InputFile> file = InputFile::Open(c.path);
    if (!c.want && c.want_errno == 0) {
      ASSERT_TRUE(file.ok()) << c.path << ": " << file.error().text();
      EXPECT_GE(file->fd(), 0) << c.path;
      // Open uses O_NONBLOCK only to get past a FIFO and must have cleared it by now.
      EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0) << c.path << ": reads block as usual";
      std::string data;
      EXPECT_FALSE(kit::ReadAll(file->fd(), data)) << c.path;
      EXPECT_EQ(data, "%PDF-1.4\n") << c.path;
    } else if (c.want) {
      ASSERT_FALSE(file.ok()) << c.path;
      EXPECT_TRUE(kit::Is(file.error(), c.want)) << c.path << ": " << file.error().text();
    } else {
      ASSERT_FALSE(file.ok()) << c.path;
      EXPECT_EQ(kit::ErrnoOf(file.error()), c.want_errno) << c.path << ": " << file.error().text();
    }
  }
}

TEST(InputFileTest, TheDescriptorIsClosedWithTheFile) {
  kit::testing::TempDir dir("pagescan-input");
  const std::string path = dir.File("doc");
  ASSERT_FALSE(kit::testing::WriteFile(path, "x"));
  int fd = -1;
  {
    kit::Result<InputFile> file = InputFile::Open(path);
    ASSERT_TRUE(file.ok());
    // The move takes the descriptor out of the Result's InputFile and leaves -1 there, so only
    // `moved` closes it at the end of the block.
    InputFile moved = std::move(file).value();
    fd = moved.fd();
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  }
  // Cleared so that the EBADF below comes from this fcntl. Nothing may open a file between the
  // block and this check, since the system could hand out the same number again.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace pagescan
