// A tiny program that answers -version as the installer does: the new executable of the self-update tests.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0)
    std::puts(R"({"Version":"1.2.0","CommitHash":"stub","BuildNumber":"1","Date":"2024-01-01"})");
  return 0;
}
