// Placeholder until the viewer is written.
int main() { return 0; }
