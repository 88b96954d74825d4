// Stands in for Spigot's BuildTools in tests: it reads the options BuildTools takes,
// records how it was run in its working folder, and writes the server jar there.
//
// Files in the working folder steer it: "fail-first" fails the first run only,
// "always-fail" fails every run, and "produce" names the jar to write instead of
// {flavour}-{rev}.jar.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

public class FakeBuildTools {
    public static void main(String[] args) throws Exception {
        Path here = Path.of("").toAbsolutePath();
        String rev = null;
        String flavour = null;
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--rev")) rev = args[i + 1];
            if (args[i].equals("--compile")) flavour = args[i + 1];
        }
        Files.writeString(here.resolve("args.txt"), String.join("\n", args), StandardCharsets.UTF_8);
        String home = System.getenv("JAVA_HOME");
        Files.writeString(here.resolve("java-home.txt"), home == null ? "" : home, StandardCharsets.UTF_8);
        Files.writeString(here.resolve("runs.txt"), "run\n", StandardCharsets.UTF_8, StandardOpenOption.CREATE,
                StandardOpenOption.APPEND);
        System.out.println("Loading BuildTools version: fake (#1)");
        System.out.println();
        System.err.println("Attempting to build version: '" + rev + "'");

        boolean failFirst = Files.exists(here.resolve("fail-first")) && !Files.exists(here.resolve("failed-once"));
        if (failFirst) Files.writeString(here.resolve("failed-once"), "", StandardCharsets.UTF_8);
        if (failFirst || Files.exists(here.resolve("always-fail"))) {
            System.out.println("Error compiling Spigot. Please check the wiki for FAQs.");
            System.exit(1);
        }
        String name = flavour + "-" + rev + ".jar";
        if (Files.exists(here.resolve("produce"))) name = Files.readString(here.resolve("produce")).trim();
        Files.writeString(here.resolve(name), "server jar " + name, StandardCharsets.UTF_8);
        System.out.println("  - Saved as " + name);
    }
}
