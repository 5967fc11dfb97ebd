// The help, German half then English half; printed without a flush.
#include "movelta.h"

#include <iostream>

// Writes to std::cout and not to ausgabe, so pointing ausgabe elsewhere does not move the help. It
// returns to its caller and leaves the option flags alone. Apart from VERSION the text is fixed,
// so a new option or action letter has to be entered by hand in both halves.
void HILFE() {
    std::cout << " Hilfe vom Movelta Version " << VERSION << "\n";
    std::cout << " Folgende Optionen sind verfuegbar: \n";
    std::cout << "   -d\tHier gibt man das Device an. (/dev/ttyS0) \n";
    std::cout << "   -r\tHier gibt man die Nummer der Relaiskarte an (1-255) \n";
    std::cout << "   -s\tSetzen der Relais. \n";
    // A character's place decides which relay it means, so a relay that is to stay as it is needs
    // an x and not a gap.
    std::cout << " \tParameter: (Es muessen 8 Parameter sein!) \n";
    std::cout << " \t\t\"0\" Relais ausschalten \n";
    std::cout << " \t\t\"1\" Relais einschalten \n";
    std::cout << " \t\t\"x\" Relais wird gelassen, wie es aktuell ist \n";
    std::cout << " \t\t\"r\" Relais wird per Zufall geschalten \n";
    std::cout << " \t\t\"t\" Relais toggeln (z.B. vorher \"on\" danach \"off\") \n";
    // The two characters follow each other without a space: 31 is relay 3 with action 1 and
    // switches relay 3 on. OPT_F_1 refuses any other length, OPT_F_PRUEFEN a relay outside 1 to 8.
    std::cout << "   -f\tSchnell schalten von Relais. Parameter 1: Relais Nummer. 2: gleich wie "
                 "bei -s \n";
    std::cout << "   -i\tInitialisierung der Relaiskarten \n";
    std::cout << "   -g\tGibt den Aktuellen Status des angesprochenen Relais aus. \n";
    std::cout << "   -h\tGibt diese Hilfe aus. \n";
    std::cout << "   -v\tGibt die Versionsnummer des Programmes aus. \n";
    std::cout << " \n";
    std::cout << "  Beispiel: (vorher=alle Relais aus) \n";
    // From the left, the characters stand for relays 8 down to 1: 0 for 8, 1 for 7, 0 for 6, r for
    // 5, 0 for 4, x for 3, t for 2 and 1 for 1. Starting with all off, relays 1, 2 and 7 end up
    // on, while relay 5 depends on the random bit.
    std::cout << " \t\"Sindabor.bin -d /dev/ttyS1 -r 1 -s 010r0xt1\"\n";
    std::cout << "\t(nachher:)  Die 1. Relaiskarte wird angesprochen \n";
    std::cout << "  \t\"0\" das Relais 4,6,8 wird ausgeschaltet \n";
    std::cout << " \t\"1\" das Relais 1,7 wird eingeschaltet \n";
    std::cout << " \t\"t\" das Relais 2 wird getoggelt und damit in diesem Fall eingeschalen \n";
    std::cout << " \t\"x\" das Relais 3 wird so gelassen, wie es jetzt ist \n";
    std::cout << " \t\"r\" das Relais 5 wird per Zufall geschaltet \n";
    std::cout << " \t\t\t (vorher an nachher aus und umgedreht) \n";
    std::cout << " \n";
    std::cout << " \n";
    std::cout << " Help for Movelta Version " << VERSION << "\n";
    std::cout << " Following options are available: \n";
    std::cout << "   -d\tSpecify device. (/dev/ttyS0) \n";
    std::cout << "   -r\tSpecify the relais card number (1-255) \n";
    std::cout << "   -s\tSwitch the relay. \n";
    std::cout << " \tParameter: (You have to give 8 parameters!) \n";
    std::cout << " \t\t\"0\" Switch off relay \n";
    std::cout << " \t\t\"1\" Switch on relay \n";
    std::cout << " \t\t\"x\" Leave relay as it is \n";
    std::cout << " \t\t\"r\" Switch relay randomly \n";
    std::cout << " \t\t\"t\" Toggle relay (before \"on\" afterwards \"off\") \n";
    std::cout
        << "   -f\tFast switching of relay. Parameters: 1. relay number 2. same as -s switch \n";
    std::cout << "   -i\tInitialise the relay card \n";
    std::cout << "   -g\tShow actual status of specified relay card. \n";
    std::cout << "   -h\tShow this help. \n";
    std::cout << "   -v\tShow program version number. \n";
    std::cout << " \n";
    std::cout << "  Beispiel: (vorher=alle Relais aus) \n";
    // Has to stay the same command as in the German half, since the relay numbers below are worked
    // out from it.
    std::cout << " \t\"Sindabor.bin -d /dev/ttyS1 -r 1 -s 010r0xt1\"\n";
    std::cout << "\t(nachher:)  The first relay card is addressed. \n";
    std::cout << "  \t\"0\" Relais 4,6,8 are switched off \n";
    std::cout << " \t\"1\" Relais 1,7 are switched on \n";
    std::cout << " \t\"t\" Relay 2 is toggeled and switched on in this case \n";
    std::cout << " \t\"x\" Relay 3 is left untouched \n";
    std::cout << " \t\"r\" Relay 5 is switched randomly \n";
    std::cout << " \t\t\t (from front to back and reversed) \n";
    std::cout << " \n";
    std::cout << " \n";
}
