"""PyVISA drives the simulated switches as it would a vendor VISA library."""

import os
import sys
import tempfile
import unittest

import pyvisa

LIBRARY = os.environ["RQ4076_VISA_LIBRARY"]


class PyVisaOnSimulator(unittest.TestCase):
    def setUp(self):
        os.environ.pop("RQ4076_SIM_CONFIG", None)
        self.rm = pyvisa.ResourceManager(LIBRARY)

    def tearDown(self):
        self.rm.close()

    def test_list_open_query_and_switch(self):
        resources = self.rm.list_resources()
        self.assertEqual(
            resources,
            ("USB0::0x1A2B::0x4076::SN0001::INSTR", "USB0::0x1A2B::0x4076::SN0002::INSTR"),
        )
        switch = self.rm.open_resource(resources[1])
        switch.read_termination = "\n"
        switch.write_termination = "\n"
        switch.timeout = 500
        self.assertEqual(switch.query("*IDN?"), "RQ Switches RQ4076-B SN0002 1.0")
        switch.write("SWITCH:STATE PORT2")
        self.assertEqual(switch.query("SWITCH:STATE?"), "PORT2")
        switch.write("SWITCH:STATE OFF")
        self.assertEqual(switch.query("SWITCH:STATE?"), "OFF")
        switch.close()

    def test_usb_instrument_expression_and_interface_number(self):
        self.assertEqual(len(self.rm.list_resources("usb?*instr")), 2)
        switch = self.rm.open_resource("USB0::0x1A2B::0x4076::SN0001::0::INSTR")
        self.assertIn("SN0001", switch.query("*IDN?"))
        switch.close()

    def test_silence_times_out(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
            conf.write(
                "[instrument]\nresource = USB0::0x1A2B::0x4076::Q9::INSTR\nfaults = idn-timeout\n"
            )
        os.environ["RQ4076_SIM_CONFIG"] = conf.name
        try:
            rm = pyvisa.ResourceManager(LIBRARY)
            # a search reads the configuration again: the new instrument is plugged in
            self.assertEqual(rm.list_resources(), ("USB0::0x1A2B::0x4076::Q9::INSTR",))
            switch = rm.open_resource("USB0::0x1A2B::0x4076::Q9::INSTR")
            switch.timeout = 50
            with self.assertRaises(pyvisa.errors.VisaIOError) as caught:
                switch.query("*IDN?")
            self.assertEqual(caught.exception.error_code, pyvisa.constants.StatusCode.error_timeout)
            rm.close()
        finally:
            os.unlink(conf.name)


class PyVisaInfo(unittest.TestCase):
    def test_describes_the_simulator(self):
        sys.path.insert(0, os.path.dirname(__file__))
        from pyvisa_info_check import pyvisa_info_describes

        out = pyvisa_info_describes(LIBRARY)
        self.assertIn("Vendor: RQ4076 control project", out, out)
        self.assertNotIn("Could not get more info", out, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
