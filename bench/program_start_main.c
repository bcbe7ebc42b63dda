/* The program whose start-up the program start benchmark times: it does
   nothing, so what it costs is the loading and relocation of the libraries
   it is linked against, and their start-up code. */
int main(void)
{
    return 0;
}
