"""What the station benchmarks share: the build, the firmware files, paced simulators and a
station file for them."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
FLASH_TOOL = os.path.join(BUILD, "kelvo-flash")
# An update of the two default EEPROM fields: each flash page written and read back (3 + 512 + 1
# bytes a command), both fields written and read back, and the reset.
WIRE_BYTES = 2 * 512 * (3 + 512 + 1) + 2 * ((5 + 2 + 1) + (5 + 3 + 1)) + 2
LINE_BOUND_S = WIRE_BYTES / 11520.0


def build():
    subprocess.run([os.path.join(ROOT, "scripts/setup"), BUILD, "-DKELVO_TESTS=OFF",
                    "-DKELVO_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count()), "--target",
                    "kelvo-flash", "kelvo-sim"], check=True, stdout=subprocess.DEVNULL)


def station_with_paced_slots(work, names="ABCD"):
    """Firmware files in work, a paced simulator per slot, and line.toml naming them. Returns
    the station file's path and the simulators."""
    for name, size in (("flash", 262144), ("eeprom", 4096)):
        with open(os.path.join(work, name + ".bin"), "wb") as f:
            f.write(os.urandom(size))
        subprocess.run([FLASH_TOOL, "bin2hex", os.path.join(work, name + ".bin"),
                        os.path.join(work, name + ".hex")], check=True, stdout=subprocess.DEVNULL)
    sims, slots = [], []
    for name in names:
        sim = subprocess.Popen([os.path.join(BUILD, "kelvo-sim"), "--pace"],
                               stdout=subprocess.PIPE, text=True)
        sims.append(sim)
        slots.append((name, sim.stdout.readline().strip()))
    station_file = os.path.join(work, "line.toml")
    with open(station_file, "w") as f:
        f.write('flash = "flash.hex"\neeprom = "eeprom.hex"\nlog = "runs.jsonl"\n'
                'progress = "none"\n')
        for name, port in slots:
            f.write(f'\n[[slot]]\nname = "{name}"\nport = "{port}"\n')
    return station_file, sims


def stop(sims):
    for sim in sims:
        sim.terminate()
        sim.wait()
        sim.stdout.close()
