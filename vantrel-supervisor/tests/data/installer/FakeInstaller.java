// Stands in for a vendor's server installer in tests. It speaks the console the fetcher
// drives: a ready line, the sign-in command on standard input, a sign-in link and code
// with the code's lifetime, a signed-in line, the download command, then the server
// files written into its working folder. The argument after "--mode" picks a variant.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

public class FakeInstaller {
    static Path here;

    static void record(String line) throws Exception {
        Files.writeString(here.resolve("commands.txt"), (line == null ? "<end>" : line) + "\n", StandardCharsets.UTF_8,
                StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }

    static void write(String name, String text) throws Exception {
        Path path = here.resolve(name);
        Files.createDirectories(path.getParent());
        Files.writeString(path, text, StandardCharsets.UTF_8);
    }

    public static void main(String[] args) throws Exception {
        here = Path.of("").toAbsolutePath();
        String mode = args.length >= 2 && args[0].equals("--mode") ? args[1] : "normal";
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        System.out.println("pid " + ProcessHandle.current().pid());
        Files.writeString(here.resolve("java-options.txt"), String.valueOf(System.getenv("JAVA_TOOL_OPTIONS")),
                StandardCharsets.UTF_8);

        if (mode.equals("never-ready")) Thread.sleep(600000);
        if (mode.equals("terms")) {
            System.out.println("Do you accept the vendor's terms of service? [y/N]");
            Thread.sleep(600000);
        }
        System.out.println("\u001b[32mInstaller ready.\u001b[0m");
        record(in.readLine());
        if (mode.equals("early-exit")) {
            System.out.println("Could not reach the account service.");
            System.exit(0);
        }
        if (!mode.equals("no-link")) {
            System.out.println("Visit https://auth.vendor.example/device?user_code=ABCD-1234 to sign in");
            System.out.println("Visit https://auth.vendor.example/device?user_code=ABCD-1234 to sign in");
            System.out.println("Enter code: ABCD-1234");
            System.out.println("This code expires in 600 seconds");
        }
        if (mode.equals("lifetimes")) {
            System.out.println("This code expires in 5000 seconds");
            System.out.println("This code expires in 0 seconds");
            System.out.println("This code expires in  700 seconds");
        }
        System.out.println("Authentication successful");
        record(in.readLine());

        write("Server/HytaleServer.jar", "server");
        write("Server/lib/support.txt", "support");
        write("Assets.zip", "assets");
        write("logs/install.log", "log");
        if (mode.equals("link")) Files.createSymbolicLink(here.resolve("Server/latest.jar"), Path.of("HytaleServer.jar"));
        if (mode.equals("grow")) {
            // Downloads for a while without a word, growing its folder.
            for (int i = 0; i < 40; i++) {
                Files.writeString(here.resolve("Assets.zip"), "more assets", StandardCharsets.UTF_8,
                        StandardOpenOption.APPEND);
                Thread.sleep(100);
            }
        }
        if (mode.equals("stall")) Thread.sleep(600000);
        System.out.println("Download complete.");
        System.out.println();
        if (mode.equals("fail")) {
            System.out.println("Download failed: no space left");
            System.out.println("   ");
            System.exit(1);
        }
        System.exit(mode.equals("exit8") ? 8 : 0);
    }
}
