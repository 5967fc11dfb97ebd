/* The bare program that the start-up is measured against. */
int main(void) {
    return 0;
}
