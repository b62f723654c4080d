// A program with a version record, for the file-version tests.
int main() { return 0; }
