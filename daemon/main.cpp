// Placeholder daemon until the real one is built.
int main() { return 0; }
