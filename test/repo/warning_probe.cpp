// Built by the test repo.warnings_are_errors alone: a warning each compiler
// gives with the build's flags, which a tree configured with
// TARNVALE_WERROR must refuse.
int main() {
    int unused = 0;
    return 0;
}
