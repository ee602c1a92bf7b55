// The empty program of the libraries' link checks (chatlane/CMakeLists.txt):
// what a check links is the whole of one library, not this.
int main() { return 0; }
