// Entry point; the command tree lives in cli/root_command.
int main() { return 0; }
